// Placeholder translation unit so that the base library exists before its first unit.
namespace qz {
int BaseLibraryVersion() { return 1; }
}  // namespace qz
