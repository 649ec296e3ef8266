// Anchor of the foundation library; the foundation's pieces live in their own sources.
namespace ovrix {
int FoundationVersion() { return 1; }
}  // namespace ovrix
