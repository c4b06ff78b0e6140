#pragma once

#include <string>

// The shortest decimal text that reads back as the same double, in the form of log lines:
// a whole value keeps ".0" ("25.0"), exponent form below 0.0001 and from 1e16 up ("1e-05",
// "1e+16", "1.5e-07"); "inf", "-inf" and "nan" for the non-finite values.
std::string format_shortest(double value);

// The same shortest digits, always in positional form ("0.00001", "3.0",
// "10000000000000000.0"): the only form the exchange accepts for prices and quantities.
std::string format_positional(double value);

// The form a decimal parameter takes in a request: the positional form, with a whole value as
// its digits alone ("405", "0", "0.5", "0.00001"). A symbol whose step or tick is 1 allows
// no decimals, and the exchange may refuse "405.0" for its precision.
std::string format_wire(double value);

// Fixed-point text with exactly `decimals` digits after the point, correctly rounded from the
// exact binary value, as printf("%.*f") in the C locale.
std::string format_fixed(double value, int decimals);

// `value` rounded to `decimals` places on its exact binary value, an exact tie going to the
// even digit (0.125 -> 0.12, 0.375 -> 0.38, 2.675 -> 2.67); the double nearest that decimal.
double round_half_even(double value, int decimals);
