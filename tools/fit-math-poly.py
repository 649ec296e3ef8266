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


FITS = {
    # name: (function, interval, number of coefficients)
    "log": (log1p_tail, (mp.sqrt(0.5) - 1, mp.sqrt(2) - 1), 10),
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
