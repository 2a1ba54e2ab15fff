// zelbeam's frame source, in memory: whatever the pieces asked for, the frames come out whole, in
// order and only from the selection; a short or ragged stream is reported, never read past.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "reader.h"

namespace {

constexpr size_t kFrameBytes = 192;
constexpr size_t kFrames = 9000;  // more than two of the reader's own pieces

// Raw frames whose samples all differ: frame f, channel c holds (f * 64 + c) * 37 mod 2^24.
std::vector<unsigned char> raw_frames(size_t frames) {
  std::vector<unsigned char> bytes(frames * kFrameBytes);
  for (size_t s = 0; s < frames * 64; ++s) {
    const uint32_t v = static_cast<uint32_t>(s * 37) & 0xFFFFFF;
    bytes[3 * s] = static_cast<unsigned char>(v >> 16);
    bytes[3 * s + 1] = static_cast<unsigned char>(v >> 8);
    bytes[3 * s + 2] = static_cast<unsigned char>(v);
  }
  return bytes;
}

// A source over bytes in memory; `declared` is the size it is told the stream has.
std::unique_ptr<zelbeam_cli::FrameSource> open_memory(std::vector<unsigned char> &bytes,
                                                      uint64_t declared,
                                                      const zelbeam_cli::Selection &selection,
                                                      std::string *why) {
  FILE *file = fmemopen(bytes.data(), bytes.size(), "rb");
  EXPECT_NE(file, nullptr);
  return zelbeam_cli::open_raw(file, declared, "memory", selection, why);
}

struct Case {
  const char *name;
  size_t capacity;
  double start_s, duration_s;
  size_t first, count;  // the frames expected, at a rate of 1000 Hz
};

class ReaderPieces : public testing::TestWithParam<Case> {};

TEST_P(ReaderPieces, DeliverTheSelectedFramesWholeAndInOrder) {
  const Case &c = GetParam();
  std::vector<unsigned char> bytes = raw_frames(kFrames);
  std::vector<float> expected(kFrames * 64);
  zelbeam_cli::decode_raw(bytes.data(), kFrames, expected.data());
  std::string why;
  auto source = open_memory(bytes, bytes.size(), {c.start_s, c.duration_s, 1000}, &why);
  ASSERT_TRUE(source) << why;
  EXPECT_EQ(source->rate(), 1000);
  EXPECT_EQ(source->channels(), 64);
  EXPECT_EQ(source->frames(), c.count);
  std::vector<float> got, piece(c.capacity * 64);
  for (size_t n; (n = source->read(piece.data(), c.capacity, &why)) > 0;) {
    ASSERT_LE(n, c.capacity);
    got.insert(got.end(), piece.begin(), piece.begin() + n * 64);
  }
  ASSERT_EQ(why, "");
  ASSERT_EQ(got.size(), c.count * 64);
  EXPECT_TRUE(std::equal(got.begin(), got.end(), expected.begin() + c.first * 64));
  EXPECT_EQ(source->read(piece.data(), c.capacity, &why), 0u) << "the end stays the end";
}

INSTANTIATE_TEST_SUITE_P(Capacities, ReaderPieces,
                         testing::Values(Case{"one_frame", 1, 0, 0, 0, kFrames},
                                         Case{"three", 3, 0, 0, 0, kFrames},
                                         Case{"under_a_piece", 4095, 0, 0, 0, kFrames},
                                         Case{"a_piece", 4096, 0, 0, 0, kFrames},
                                         Case{"over_a_piece", 4097, 0, 0, 0, kFrames},
                                         Case{"all_at_once", kFrames + 5, 0, 0, 0, kFrames},
                                         Case{"part_in_threes", 3, 1.5, 2.0, 1500, 2000},
                                         Case{"part_over_a_piece", 5000, 0.001, 0, 1, kFrames - 1},
                                         Case{"part_past_the_end", 700, 8.5, 10, 8500, 500}),
                         [](const testing::TestParamInfo<Case> &info) {
                           return std::string(info.param.name);
                         });

TEST(Reader, ShortOrRaggedStreamsAreReported) {
  std::vector<unsigned char> bytes = raw_frames(10);
  std::string why;
  // Told of more frames than the stream holds: the read that runs out says so.
  auto source = open_memory(bytes, 20 * kFrameBytes, {0, 0, 1000}, &why);
  ASSERT_TRUE(source) << why;
  std::vector<float> piece(20 * 64);
  EXPECT_EQ(source->read(piece.data(), 20, &why), 0u);
  EXPECT_NE(why.find("ended early"), std::string::npos) << why;

  for (const uint64_t declared : {uint64_t{0}, uint64_t{10 * kFrameBytes - 1}}) {
    why.clear();
    EXPECT_FALSE(open_memory(bytes, declared, {0, 0, 1000}, &why));
    EXPECT_NE(why.find("192-byte"), std::string::npos) << why;
  }
  why.clear();
  EXPECT_FALSE(open_memory(bytes, bytes.size(), {1, 0, 1000}, &why));
  EXPECT_NE(why.find("past the end"), std::string::npos) << why;
}

}  // namespace
