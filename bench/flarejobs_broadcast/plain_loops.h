/*
 * Declares the row sum and softmax loops that serve as references.
 */
#pragma once

namespace plain {
void RowSums(const float* x, float* out, int rows, int n);
void Softmax(const float* x, float* out, int rows, int n);
}  // namespace plain
