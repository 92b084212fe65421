// In a fuzzer, a fake firmware that goes with problems nobody read ends the
// run, so that the input is kept as a finding.
#include <cstdio>
#include <cstdlib>

#include "tests/host/efi/fake_firmware.h"

namespace fake {

void fail_unread_problems(const std::vector<std::string>& problems)
{
    for (const std::string& problem : problems)
        std::fprintf(stderr, "fake firmware: %s\n", problem.c_str());
    std::abort();
}

}  // namespace fake
