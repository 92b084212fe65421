// In the test binary, a fake firmware that goes with problems nobody read
// fails the test that made it.
#include <gtest/gtest.h>

#include "tests/host/efi/fake_firmware.h"

namespace fake {

void fail_unread_problems(const std::vector<std::string>& problems)
{
    for (const std::string& problem : problems)
        ADD_FAILURE() << "fake firmware: " << problem;
}

}  // namespace fake
