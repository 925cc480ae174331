// Writes blinky.bin, the sample image the demo flashes: a complete LPC810 program
// that toggles PIO0_4 with a slowly rising and falling delay ("breathing" blink); and,
// when asked, the same program as the ELF file a build would make (blinky.elf).
//
// Flash layout (Cortex-M0+, Thumb):
//   0x000  vector table, 48 words: initial SP, reset, the core's exceptions, 32 IRQs
//   0x01C  checksum word: the boot ROM runs the image only when words 0..7 sum to 0
//   0x0C0  code (hand-assembled below)
//   0x0DC  literal pool
//   0x0EC  delay table, one word per half period, 400 words: the image ends at 0x72C,
//          so it spans two flash sectors
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <vector>

namespace {

constexpr uint32_t stackTop = 0x10000400;  // end of the 1 KB RAM
constexpr uint32_t codeAt = 0xC0;
constexpr uint32_t idleHandler = 0xDA;  // "b ." below
constexpr uint32_t tableAt = 0xEC;
constexpr int tableWords = 400;

// The program, one Thumb halfword each.
constexpr uint16_t code[] = {
    0x4806,  // 0C0  ldr   r0, =0xA0002000   GPIO DIR0
    0x2110,  // 0C2  movs  r1, #0x10         bit of PIO0_4
    0x6001,  // 0C4  str   r1, [r0]          PIO0_4 is an output
    0x4A06,  // 0C6  ldr   r2, =0xA0002300   GPIO NOT0: writing a 1 toggles the pin
    0x4C06,  // 0C8  restart: ldr r4, =table
    0x4D07,  // 0CA  ldr   r5, =table end
    0x6011,  // 0CC  loop: str r1, [r2]      toggle PIO0_4
    0xCC08,  // 0CE  ldmia r4!, {r3}         next delay
    0x3B01,  // 0D0  delay: subs r3, #1
    0xD1FD,  // 0D2  bne   delay
    0x42AC,  // 0D4  cmp   r4, r5
    0xD1F9,  // 0D6  bne   loop
    0xE7F6,  // 0D8  b     restart
    0xE7FE,  // 0DA  b     .                 every unused exception and interrupt
};

constexpr uint32_t literals[] = {0xA0002000, 0xA0002300, tableAt, tableAt + 4 * tableWords};

void put32(std::vector<uint8_t>& img, uint32_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) img[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t get32(const std::vector<uint8_t>& img, uint32_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | img[at + i];
  return v;
}

std::vector<uint8_t> build() {
  std::vector<uint8_t> img(tableAt + 4 * tableWords, 0);
  put32(img, 0, stackTop);
  put32(img, 4, codeAt | 1);  // Thumb bit set in every code address
  for (uint32_t v : {2u, 3u, 11u, 14u, 15u}) put32(img, 4 * v, idleHandler | 1);
  for (uint32_t irq = 16; irq < 48; ++irq) put32(img, 4 * irq, idleHandler | 1);
  uint32_t sum = 0;
  for (uint32_t w = 0; w < 7; ++w) sum += get32(img, 4 * w);
  put32(img, 0x1C, 0u - sum);
  uint32_t at = codeAt;
  for (uint16_t h : code) {
    img[at++] = static_cast<uint8_t>(h);
    img[at++] = static_cast<uint8_t>(h >> 8);
  }
  for (uint32_t lit : literals) {
    put32(img, at, lit);
    at += 4;
  }
  // About 30 ms to 150 ms per half period at the 12 MHz internal clock.
  for (int i = 0; i < tableWords; ++i) {
    put32(img, at, static_cast<uint32_t>(100000 + 2000 * std::abs(i - tableWords / 2)));
    at += 4;
  }
  return img;
}

void put16(std::vector<uint8_t>& b, uint32_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}

// The image as a 32-bit little-endian ARM executable: the ELF header, one loadable
// segment at flash address 0, then its bytes. No sections: a loader needs none.
std::vector<uint8_t> asElf(const std::vector<uint8_t>& img) {
  constexpr uint32_t headerSize = 52;
  constexpr uint32_t segmentHeaderSize = 32;
  constexpr uint32_t dataAt = headerSize + segmentHeaderSize;
  std::vector<uint8_t> elf(dataAt, 0);
  const uint8_t ident[] = {0x7F, 'E', 'L', 'F', 1 /* 32-bit */, 1 /* little-endian */, 1};
  std::copy(std::begin(ident), std::end(ident), elf.begin());
  put16(elf, 16, 2);              // an executable
  put16(elf, 18, 40);             // ARM
  put32(elf, 20, 1);              // version
  put32(elf, 24, get32(img, 4));  // entry: the reset vector
  put32(elf, 28, headerSize);     // segment headers right after this one
  put32(elf, 36, 0x05000000);     // EABI version 5
  put16(elf, 40, headerSize);
  put16(elf, 42, segmentHeaderSize);
  put16(elf, 44, 1);                   // one segment
  put16(elf, 46, 40);                  // the size a section header would have
  put32(elf, headerSize, 1);           // loadable
  put32(elf, headerSize + 4, dataAt);  // its bytes in the file
  // Virtual and physical address 0, the size in the file and in memory, read + execute.
  put32(elf, headerSize + 16, static_cast<uint32_t>(img.size()));
  put32(elf, headerSize + 20, static_cast<uint32_t>(img.size()));
  put32(elf, headerSize + 24, 5);
  put32(elf, headerSize + 28, 4);  // aligned to a word
  elf.insert(elf.end(), img.begin(), img.end());
  return elf;
}

bool writeFile(const char* name, const std::vector<uint8_t>& bytes) {
  std::FILE* f = std::fopen(name, "wb");
  if (f == nullptr) {
    std::perror(name);
    return false;
  }
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  // Closed whatever happened, and the first failure is the one reported.
  const bool closed = std::fclose(f) == 0;
  if (!written || !closed) {
    std::perror(name);
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: %s OUTPUT [ELF-OUTPUT]\n", argv[0]);
    return 2;
  }
  const std::vector<uint8_t> img = build();
  if (!writeFile(argv[1], img)) return 1;
  if (argc == 3 && !writeFile(argv[2], asElf(img))) return 1;
  return 0;
}
