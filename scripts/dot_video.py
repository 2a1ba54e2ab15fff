#!/usr/bin/python3
"""A synthetic video for zelcamera: a bright dot where the emulator's moving source is, as a
camera at the array would see it, served as a stream of JPEG pictures over TCP (multipart, as
network cameras send them), for zelcamera --video "tcpclientsrc host=127.0.0.1 port=PORT !
multipartdemux ! jpegdec".

The source follows zelsim's --source-path (from the first point to the second in SECONDS, back
again and so on, from the stream's first sample). The stream's time is read from zelcamera's
status (`map_time`, the end of its latest map), so that the dot is where the source is now.

    dot_video.py --path X1,Y1,Z1:X2,Y2,Z2:SECONDS --grid-z Z [--port 8091] [--size 640x480]
                 [--rate 30] [--clock http://127.0.0.1:8080/api/status]
                 [--hfov 60 --dx 0 --dy 0 --dz 0 --yaw 0 --pitch 0 --roll 0]

The camera numbers are the true camera's; zelcamera's calibration should match them for the map
to sit on the dot. `project` is the pinhole model in the form the tests check against."""

import argparse
import io
import json
import math
import socket
import sys
import threading
import time
import urllib.request

BOUNDARY = b"zelframe"


def project(x, y, z, width, height, grid_z, hfov=60, dx=0, dy=0, dz=0, yaw=0, pitch=0, roll=0):
    """The pixel (u, v) of (x, y, z), or None behind the camera. The unturned camera looks along z
    toward the plane z = grid_z, x to the right and y up; it turns by yaw about its y axis, then
    pitch about its x axis, then roll about its viewing axis (degrees)."""
    s = 1.0 if grid_z >= dz else -1.0
    p = [x - dx, y - dy, s * (z - dz)]
    # The camera's axes, turned one after the other, in the unturned camera's coordinates.
    right, up, ahead = [1.0, 0.0, 0.0], [0.0, 1.0, 0.0], [0.0, 0.0, 1.0]

    def turn(a, b, degrees):
        # a toward b by `degrees`: both rotate in their plane.
        c, s_ = math.cos(math.radians(degrees)), math.sin(math.radians(degrees))
        return ([c * ai + s_ * bi for ai, bi in zip(a, b)],
                [c * bi - s_ * ai for ai, bi in zip(a, b)])

    ahead, right = turn(ahead, right, yaw)   # yaw toward +x: the view axis goes right
    ahead, up = turn(ahead, up, pitch)       # pitch toward +y: the view axis goes up
    up, right = turn(up, right, roll)        # roll: the top goes toward the right
    dot = lambda a: sum(ai * pi for ai, pi in zip(a, p))  # noqa: E731
    depth = dot(ahead)
    if depth <= 0:
        return None
    f = (width / 2) / math.tan(math.radians(hfov) / 2)
    return (width / 2 + f * dot(right) / depth, height / 2 - f * dot(up) / depth)


def source_at(path, t):
    """Where a zelsim --source-path source is at stream time t."""
    a, b, seconds = path
    u = math.fmod(t, 2 * seconds) / seconds
    w = u if u <= 1 else 2 - u
    return tuple(ai + w * (bi - ai) for ai, bi in zip(a, b))


def parse_path(text):
    first, second, seconds = text.split(":")
    return ([float(v) for v in first.split(",")], [float(v) for v in second.split(",")],
            float(seconds))


class StreamClock:
    """Stream seconds now, from zelcamera's map times: the smallest lag of the recent readings
    (a map is read a little after it is made, never before)."""

    def __init__(self, url):
        self.url = url
        self.readings = []  # (monotonic seconds, wall minus stream)
        self.offset = None
        threading.Thread(target=self._poll, daemon=True).start()

    def _poll(self):
        while True:
            try:
                with urllib.request.urlopen(self.url, timeout=2) as r:
                    status = json.load(r)
                now = time.monotonic()
                if status.get("maps", 0) > 0:
                    self.readings.append((now, now - status["map_time"]))
                    self.readings = [(t, o) for t, o in self.readings if now - t < 3]
                    self.offset = min(o for _, o in self.readings)
            except (OSError, ValueError, KeyError):
                pass
            time.sleep(0.2)

    def now(self):
        return None if self.offset is None else time.monotonic() - self.offset


def background(width, height):
    from PIL import Image, ImageDraw
    image = Image.new("RGB", (width, height), (40, 44, 52))
    draw = ImageDraw.Draw(image)
    for x in range(0, width, 40):
        draw.line([(x, 0), (x, height)], fill=(60, 66, 76))
    for y in range(0, height, 40):
        draw.line([(0, y), (width, y)], fill=(60, 66, 76))
    return image


def picture(base, pixel, radius=6):
    from PIL import ImageDraw
    image = base.copy()
    if pixel is not None:
        u, v = pixel
        ImageDraw.Draw(image).ellipse([u - radius, v - radius, u + radius, v + radius],
                                      fill=(255, 255, 255))
    out = io.BytesIO()
    image.save(out, "JPEG", quality=85)
    return out.getvalue()


def part(jpeg):
    return (b"--" + BOUNDARY + b"\r\nContent-Type: image/jpeg\r\nContent-Length: " +
            str(len(jpeg)).encode() + b"\r\n\r\n" + jpeg + b"\r\n")


def serve(args):
    width, height = (int(v) for v in args.size.split("x"))
    camera = dict(hfov=args.hfov, dx=args.dx, dy=args.dy, dz=args.dz, yaw=args.yaw,
                  pitch=args.pitch, roll=args.roll)
    path = parse_path(args.path)
    clock = StreamClock(args.clock)
    base = background(width, height)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", args.port))
    listener.listen(4)
    clients = []
    lock = threading.Lock()

    def accept():
        while True:
            conn, _ = listener.accept()
            conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            with lock:
                clients.append(conn)

    threading.Thread(target=accept, daemon=True).start()
    print(f"dot_video: {width}x{height} at {args.rate} frames/s on 127.0.0.1:{args.port}",
          file=sys.stderr, flush=True)
    period = 1 / args.rate
    next_time = time.monotonic()
    while True:
        next_time += period
        t = clock.now()
        pixel = None
        if t is not None:
            pixel = project(*source_at(path, t), width, height, args.grid_z, **camera)
        data = part(picture(base, pixel))
        with lock:
            for conn in list(clients):
                try:
                    conn.sendall(data)
                except OSError:
                    clients.remove(conn)
                    conn.close()
        time.sleep(max(0.0, next_time - time.monotonic()))


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--path", required=True, help="X1,Y1,Z1:X2,Y2,Z2:SECONDS, as zelsim takes it")
    p.add_argument("--grid-z", type=float, required=True, help="the map's plane, metres")
    p.add_argument("--port", type=int, default=8091)
    p.add_argument("--size", default="640x480")
    p.add_argument("--rate", type=float, default=30)
    p.add_argument("--clock", default="http://127.0.0.1:8080/api/status")
    for name, default in [("hfov", 60), ("dx", 0), ("dy", 0), ("dz", 0), ("yaw", 0),
                          ("pitch", 0), ("roll", 0)]:
        p.add_argument("--" + name, type=float, default=default)
    try:
        serve(p.parse_args())
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
