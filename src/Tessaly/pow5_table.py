#!/usr/bin/env python3
"""Writes pow5_table.h: 5^q for q from -342 to 308 as 128-bit numbers whose top bit is set,
the high and low 64 bits of each (negative powers rounded up, all truncated to 128 bits), as
the decimal-to-double conversion of numparse.cpp needs them."""
import os

lines = []
for q in range(-342, 309):
    if q < 0:
        power5 = 5 ** -q
        z = power5.bit_length()
        b = (z + 127) if q >= -27 else (2 * z + 2 * 64)
        c = 2 ** b // power5 + 1
        while c >= 1 << 128:
            c //= 2
    else:
        c = 5 ** q
        while c < 1 << 127:
            c *= 2
        while c >= 1 << 128:
            c //= 2
    lines.append("    {0x%016xULL, 0x%016xULL}," % (c >> 64, c & ((1 << 64) - 1)))

here = os.path.dirname(os.path.abspath(__file__))
with open(os.path.join(here, "pow5_table.h"), "w") as f:
    f.write("// The powers of five for decimal-to-double conversion: 5^q for q from -342 to 308 as\n")
    f.write("// 128-bit numbers with the top bit set, high and low halves. Made by pow5_table.py.\n")
    f.write("#pragma once\n\n#include <cstdint>\n\nnamespace tessaly::detail {\n\n")
    f.write("inline constexpr int kPow5Min = -342;\ninline constexpr int kPow5Max = 308;\n\n")
    f.write("inline constexpr std::uint64_t kPow5[][2] = {\n")
    f.write("\n".join(lines))
    f.write("\n};\n\n}  // namespace tessaly::detail\n")
