/*
 * Builds NumPy .npy arrays of little-endian doubles and .npz archives of them in memory, then
 * writes the bytes to files. npy_bytes and npy_bytes_1d only format a shape string and share one
 * header builder. npz_bytes packs already-built .npy byte strings as uncompressed zip entries,
 * using the CRC and the little-endian field writers. write_npy chains npy_bytes into write_bytes.
 */
#include "npy.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace zelbeam_tools {

// The values are copied as raw memory, so the host byte order must match the '<f8' the header
// declares.
static_assert(std::endian::native == std::endian::little, "the .npy header says '<f8'");

namespace {

std::string npy_with_shape(const std::vector<double> &values, const std::string &shape) {
  std::string header = "{'descr': '<f8', 'fortran_order': False, 'shape': " + shape + ", }";
  // 10 bytes of preamble, the header, then spaces and a newline up to the alignment.
  const size_t unpadded = 10 + header.size() + 1;
  // Pads so that preamble, header and newline end on a 64-byte boundary: an unpadded 70 gives (64
  // - 6) % 64 = 58 spaces and 128 bytes before the data, while an unpadded 128 gives none.
  header.append((64 - unpadded % 64) % 64, ' ');
  header.push_back('\n');
  std::string out("\x93NUMPY\x01\x00", 8);
  // The header length, low byte first; it includes the padding and the newline.
  out.push_back(static_cast<char>(header.size() & 0xff));
  out.push_back(static_cast<char>(header.size() >> 8));
  out += header;
  const size_t data_at = out.size();
  out.resize(data_at + values.size() * sizeof(double));
  // Skipped when empty, since data() of an empty vector may be null.
  if (!values.empty()) std::memcpy(out.data() + data_at, values.data(), values.size() * 8);
  return out;
}

// The zip format's CRC-32 (polynomial 0xEDB88320, reflected).
uint32_t crc32(const std::string &bytes) {
  static const auto table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t n = 0; n < 256; ++n) {
      uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  // Starting from all ones and inverting at the end means an empty string gives 0.
  uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : bytes) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

void put16(std::string *out, uint32_t v) {
  out->push_back(static_cast<char>(v & 0xFF));
  out->push_back(static_cast<char>((v >> 8) & 0xFF));
}

void put32(std::string *out, uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}

// The fields a local header and a central-directory entry share, from "version needed" on.
void put_entry_fields(std::string *out, const std::string &name, const std::string &data,
                      uint32_t crc) {
  put16(out, 20);    // version needed: 2.0
  put16(out, 0);     // flags
  put16(out, 0);     // stored
  put16(out, 0);     // time
  put16(out, 0x21);  // date: 1980-01-01
  put32(out, crc);
  // The compressed and uncompressed sizes are equal because every entry is stored.
  put32(out, static_cast<uint32_t>(data.size()));
  put32(out, static_cast<uint32_t>(data.size()));
  put16(out, static_cast<uint32_t>(name.size()));
  put16(out, 0);  // extra field length
}

}  // namespace

std::string npy_bytes(const std::vector<double> &values, int rows, int cols) {
  // A negative dimension, or a shape that does not cover exactly the values, gives an empty
  // string, which write_npy turns into EINVAL.
  if (rows < 0 || cols < 0 ||
      static_cast<size_t>(rows) * static_cast<size_t>(cols) != values.size()) {
    return "";
  }
  std::string shape = "(";  // appended: GCC 12 at -O3 warns of a false overlap in "(" + text
  shape.append(std::to_string(rows)).append(", ").append(std::to_string(cols)).append(")");
  return npy_with_shape(values, shape);
}

std::string npy_bytes_1d(const std::vector<double> &values) {
  std::string shape = "(";
  shape.append(std::to_string(values.size())).append(",)");
  return npy_with_shape(values, shape);
}

std::string npz_bytes(const std::vector<std::pair<std::string, std::string>> &members) {
  std::string out, directory;
  for (const auto &[name, data] : members) {
    const std::string file = name + ".npy";
    const uint32_t crc = crc32(data);
    // The offset of this entry's local header, which its central-directory entry points back to.
    const auto offset = static_cast<uint32_t>(out.size());
    put32(&out, 0x04034b50);
    put_entry_fields(&out, file, data, crc);
    out += file;
    out += data;
    put32(&directory, 0x02014b50);
    put16(&directory, 20);  // made by: 2.0
    put_entry_fields(&directory, file, data, crc);
    put16(&directory, 0);  // comment length
    put16(&directory, 0);  // disk
    put16(&directory, 0);  // internal attributes
    put32(&directory, 0);  // external attributes
    put32(&directory, offset);
    directory += file;
  }
  // The central directory follows all entries; the end record then gives the entry count twice
  // (this disk and total), the directory's size and its offset.
  const auto directory_at = static_cast<uint32_t>(out.size());
  out += directory;
  put32(&out, 0x06054b50);
  put16(&out, 0);
  put16(&out, 0);
  put16(&out, static_cast<uint32_t>(members.size()));
  put16(&out, static_cast<uint32_t>(members.size()));
  put32(&out, static_cast<uint32_t>(directory.size()));
  put32(&out, directory_at);
  put16(&out, 0);
  return out;
}

bool write_bytes(const std::string &path, const std::string &bytes) {
  // With fclose as the deleter, early returns still close the file; the success path releases it
  // so that fclose's result, which reports failed buffered writes, is checked.
  std::unique_ptr<FILE, int (*)(FILE *)> file(std::fopen(path.c_str(), "wb"), std::fclose);
  if (!file) return false;
  if (std::fwrite(bytes.data(), 1, bytes.size(), file.get()) != bytes.size()) return false;
  return std::fclose(file.release()) == 0;
}

bool write_npy(const std::string &path, const std::vector<double> &values, int rows, int cols) {
  const std::string bytes = npy_bytes(values, rows, cols);
  if (bytes.empty()) {
    // Set so callers can report a shape mismatch through errno, as they would a failed open.
    errno = EINVAL;
    return false;
  }
  return write_bytes(path, bytes);
}

}  // namespace zelbeam_tools
