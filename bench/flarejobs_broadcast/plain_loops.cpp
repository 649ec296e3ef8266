// The plain loops the reduction and softmax jobs are measured against, written as anyone would
// write them and compiled with -O3 -march=native (see flarejobs_broadcast.cmake).
#include <cmath>

#include "plain_loops.h"

namespace plain {

void RowSums(const float* x, float* out, int rows, int n) {
  for (int r = 0; r < rows; ++r) {
    float s = 0.0f;
    for (int k = 0; k < n; ++k) s += x[r * n + k];
    out[r] = s;
  }
}

void Softmax(const float* x, float* out, int rows, int n) {
  for (int r = 0; r < rows; ++r) {
    const float* row = x + r * n;
    float* o = out + r * n;
    float m = row[0];
    for (int k = 1; k < n; ++k) m = row[k] > m ? row[k] : m;
    float s = 0.0f;
    for (int k = 0; k < n; ++k) s += (o[k] = std::exp(row[k] - m));
    const float u = 1.0f / s;
    for (int k = 0; k < n; ++k) o[k] *= u;
  }
}

}  // namespace plain
