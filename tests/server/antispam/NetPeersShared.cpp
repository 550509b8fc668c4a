// The peer processes of the base network tests, shared with this program.
#include "base/NetPeers.cpp"
