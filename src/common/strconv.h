#pragma once
// Floating-point texts as Go's strconv.FormatFloat(v, fmt, -1, bits) writes them: the shortest
// digits that read back to the same value (of float64, or of float32 when bits is 32).
//   'f'  plain decimal, no exponent:            1e+21 -> "1000000000000000000000"
//   'e'  d.ddde±XX, at least two exponent digits: 1e-7 -> "1e-07", 1e21 -> "1e+21"
//   'E'  the same with a capital E:              150 -> "1.5E+02", 0 -> "0E+00"
//   'g'  'e' when the exponent is < -4 or >= 6 (for shortest), 'f' otherwise:
//        1e6 -> "1e+06", 2.5e6 -> "2.5e+06", 1234.57 -> "1234.57", 1e-5 -> "1e-05"
//   'G'  the same with a capital E.
// A minus sign for negative values, -0 included ("-0"); NaN, +Inf and -Inf as "NaN", "+Inf", "-Inf".
#include <string>

namespace common::strconv {

std::string FormatFloat(double v, char fmt, int bits = 64);

}  // namespace common::strconv
