#pragma once

// A start that does not depend on the boot ROM's G rules: a few bytes of Thumb code, staged
// in RAM by W and run by G, that ask the Cortex-M0+ for a system reset. The boot ROM then
// runs as after power-up: it samples the ISP pin and checks the vector table, and starts
// the program with its own vectors and stack, or enters ISP mode again.

#include <array>
#include <cstdint>

// Word-aligned, above the RAM the boot ROM's ISP handler uses.
inline constexpr uint32_t resetStubAddr = 0x10000300;
// The Application Interrupt and Reset Control Register, and the word that asks it for a
// system reset: VECTKEY 0x05FA in the upper half, SYSRESETREQ (bit 2).
inline constexpr uint32_t aircrAddr = 0xE000ED0C;
inline constexpr uint32_t sysResetRequest = 0x05FA0004;

// The code, little-endian, with the two words it loads right behind it (so that a simulated
// chip can tell the stub by its bytes). G answers before it jumps, and the status line may
// still be leaving the UART: the stub waits about 10 ms at 12 MHz before the reset.
//   0x00 4804      ldr  r0, [pc, #16]   r0 = aircrAddr (at 0x14)
//   0x02 4905      ldr  r1, [pc, #20]   r1 = sysResetRequest (at 0x18)
//   0x04 2228      movs r2, #40
//   0x06 0292      lsls r2, r2, #10     40960 turns of 3 cycles
//   0x08 3a01      subs r2, #1
//   0x0A d1fd      bne  0x08
//   0x0C 6001      str  r1, [r0]
//   0x0E f3bf 8f4f dsb  sy              the store done before waiting
//   0x12 e7fe      b    .               until the reset takes the core
inline constexpr std::array<uint8_t, 28> resetStub = {
    0x04, 0x48, 0x05, 0x49, 0x28, 0x22, 0x92, 0x02, 0x01, 0x3A, 0xFD, 0xD1, 0x01, 0x60,
    0xBF, 0xF3, 0x4F, 0x8F, 0xFE, 0xE7, 0x0C, 0xED, 0x00, 0xE0, 0x04, 0x00, 0xFA, 0x05,
};
