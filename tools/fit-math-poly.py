#!/usr/bin/env python3
"""Near-minimax (Chebyshev) fits for the single-precision math routines' polynomials.

  tools/fit-math-poly.py NAME      prints the coefficients, lowest degree first, as float hex
                                   literals, with the fit's largest error on its interval.
The coefficients are rounded to float; the routines' accuracy tests measure the result."""
import sys
import struct

import mpmath as mp

mp.mp.dps = 40


def log1p_tail(x):
    # (log(1+x) - x) / x^2
    return (mp.log1p(x) - x) / x**2 if x != 0 else mp.mpf(-0.5)


def sin_tail(z):
    # (sin(r) - r) / r^3 with z = r^2
    r = mp.sqrt(z)
    return (mp.sin(r) - r) / (z * r) if z != 0 else mp.mpf(-1) / 6


def atan_tail(z):
    # (atan(v) - v) / v^3 with z = v^2
    v = mp.sqrt(z)
    return (mp.atan(v) - v) / (z * v) if z != 0 else mp.mpf(-1) / 3


def asin_tail(z):
    # (asin(v) - v) / v^3 with z = v^2
    v = mp.sqrt(z)
    return (mp.asin(v) - v) / (z * v) if z != 0 else mp.mpf(1) / 6


def tan_tail(z):
    # (tan(r) - r) / r^3 with z = r^2
    r = mp.sqrt(z)
    return (mp.tan(r) - r) / (z * r) if z != 0 else mp.mpf(1) / 3


# The reduced argument of sine and cosine reaches pi/2 and a little more after rounding.
PIO2_SQ = (mp.pi / 2 * mp.mpf(1.001)) ** 2

FITS = {
    # name: (function, interval, number of coefficients)
    "log": (log1p_tail, (mp.sqrt(0.5) - 1, mp.sqrt(2) - 1), 10),
    "sin": (sin_tail, (mp.mpf(0), PIO2_SQ), 4),
    "tan": (tan_tail, (mp.mpf(0), (mp.pi / 4 * mp.mpf(1.001)) ** 2), 7),
    "atan": (atan_tail, (mp.mpf(0), mp.mpf(1)), 9),
    "asin": (asin_tail, (mp.mpf(0), mp.mpf(0.25)), 5),
}


def float_hex(v):
    v = float(mp.mpf(v))
    f = struct.unpack("f", struct.pack("f", v))[0]
    mant, exp = float.hex(f).split("p")
    return mant.rstrip("0").rstrip(".") + "p" + exp + "f"


def main():
    name = sys.argv[1]
    fn, (a, b), n = FITS[name]
    coeffs, err = mp.chebyfit(fn, [a, b], n, error=True)
    print(f"// {name}: {n} coefficients on [{mp.nstr(a, 6)}, {mp.nstr(b, 6)}], fit error {mp.nstr(err, 3)}")
    print(", ".join(float_hex(c) for c in reversed(coeffs)))


if __name__ == "__main__":
    main()
