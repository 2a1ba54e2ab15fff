"""The camera's page in headless chromium on a server on 0.0.0.0 (in the test's own network
namespace): opened without the token it shows the form to paste it, and opened with ?token= it
shows maps while its address bar no longer holds the token."""

import tempfile
import unittest

from selenium.webdriver.common.by import By

import access_test as a
import browser_test as b
import camera_harness as h


class PageWithToken(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.cam = a.GuardedCamera(["--listen", "0.0.0.0", "--grid", b.GRID])
        try:
            cls.driver = b.open_browser(tempfile.mkdtemp(prefix="zelcamera-downloads."))
        except Exception:
            cls.cam.stop()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.driver.quit()
        status, err = cls.cam.stop()
        assert status == 0, err

    def shows_maps_without_the_token_in_its_address(self):
        b.wait_until(lambda: b.peak(self.driver), 15, "#peak")
        self.assertNotIn("token", self.driver.current_url)
        self.assertNotIn(self.cam.auth, self.driver.current_url)
        self.assertEqual(self.driver.execute_script("return document.cookie"), "")  # HttpOnly

    def test_1_without_the_token_the_form_takes_it(self):
        self.driver.get(h.BASE + "/")
        field = self.driver.find_element(By.NAME, "token")
        field.send_keys(self.cam.auth)
        field.submit()
        self.shows_maps_without_the_token_in_its_address()

    def test_2_opened_with_the_token_it_shows_maps_and_drops_it_from_the_address(self):
        self.driver.delete_all_cookies()
        self.driver.get(f"{h.BASE}/?token={self.cam.auth}")
        self.shows_maps_without_the_token_in_its_address()
        status = self.cam.get("/api/status")[2]
        self.assertIn(b'"clients":', status)


if __name__ == "__main__":
    unittest.main(verbosity=2)
