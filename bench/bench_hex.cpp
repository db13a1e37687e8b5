// zelmarind-bench-hex: the Intel HEX side of the image benchmark.
//
//   zelmarind-bench-hex make FILE MIB    writes an Intel HEX file of about MIB MiB
//   zelmarind-bench-hex convert IN OUT   loads IN as the tool does and writes the image to OUT
//
// The file is plain data records of 16 bytes with 16-bit addresses that run from 0000 to
// FFF0 and then start again at 0000, over and over, with the same bytes each round, then the
// end-of-file record. This tool applies every record at its own 16-bit address, so the image is
// 64 KiB however long the file is; other converters see the same bytes written again at the
// same places, so every converter ends with the same 64 KiB, which the benchmark compares.
// "convert" is timed from outside, like the other converters, process start to exit.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "image/image_file.h"

namespace {

constexpr int kRecordBytes = 16;
constexpr long kRoundBytes = 0x10000;

char Hex(unsigned nibble) {
  return "0123456789ABCDEF"[nibble & 0xF];
}

void PutByte(std::string& line, unsigned byte) {
  line.push_back(Hex(byte >> 4));
  line.push_back(Hex(byte));
}

std::uint8_t PatternByte(long address) {
  return static_cast<std::uint8_t>((address * 7 + (address >> 8)) & 0xFF);
}

int Make(const char* path, double mib) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) {
    std::perror(path);
    return 1;
  }
  // Whole rounds of 64 KiB, so the last record ends at the top and every converter's image
  // ends at the same byte.
  constexpr long kLineLength = 1 + 2 + 4 + 2 + 2 * kRecordBytes + 2 + 1;
  const auto target = static_cast<long>(mib * 1024 * 1024);
  const long records_per_round = kRoundBytes / kRecordBytes;
  long rounds = target / (kLineLength * records_per_round);
  if (rounds < 1)
    rounds = 1;
  std::string text;
  text.reserve(static_cast<std::size_t>(kLineLength * records_per_round));
  for (long address = 0; address < kRoundBytes; address += kRecordBytes) {
    std::string line = ":";
    unsigned sum =
        kRecordBytes + static_cast<unsigned>(address >> 8) + static_cast<unsigned>(address & 0xFF);
    PutByte(line, kRecordBytes);
    PutByte(line, static_cast<unsigned>(address >> 8));
    PutByte(line, static_cast<unsigned>(address & 0xFF));
    PutByte(line, 0);
    for (int i = 0; i < kRecordBytes; ++i) {
      const std::uint8_t b = PatternByte(address + i);
      sum += b;
      PutByte(line, b);
    }
    PutByte(line, (0x100 - (sum & 0xFF)) & 0xFF);
    line.push_back('\n');
    text += line;
  }
  for (long r = 0; r < rounds; ++r)
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out << ":00000001FF\n";
  if (!out) {
    std::perror(path);
    return 1;
  }
  std::printf("records=%ld rounds=%ld bytes=%ld\n", rounds * records_per_round, rounds,
              static_cast<long>(out.tellp()));
  return 0;
}

int Convert(const char* in, const char* out_path) {
  zelmarind::ImageFile file;
  file.SetImageFileName(in);
  try {
    if (!file.LoadImageFile()) {
      std::fprintf(stderr, "%s: no such file\n", in);
      return 1;
    }
  } catch (const zelmarind::ImageError& e) {
    std::fprintf(stderr, "%s: %s (line %d)\n", in, e.what(), e.line());
    return 1;
  }
  std::ofstream out(out_path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(file.Image().data()),
            static_cast<std::streamsize>(file.Image().size()));
  return out ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "make")
    return Make(argv[2], std::atof(argv[3]));
  if (argc == 4 && std::string(argv[1]) == "convert")
    return Convert(argv[2], argv[3]);
  std::fprintf(stderr,
               "usage: zelmarind-bench-hex make FILE MIB | zelmarind-bench-hex convert IN OUT\n");
  return 2;
}
