// A Python script for tests of code that starts programs: run with an output
// file and arguments, it writes the count of the arguments after the output
// file and then each of them, one per line, to that file. Tests write it to
// a temporary file and name it in the command line they hand over.
#pragma once

namespace qz::test {

inline constexpr const char* kArgvDumper =
    "import sys\n"
    "with open(sys.argv[1], 'w') as f:\n"
    "    f.write(str(len(sys.argv) - 2) + '\\n' + '\\n'.join(sys.argv[2:]))\n";

}  // namespace qz::test
