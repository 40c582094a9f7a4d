// What a test does when a peer program or a privilege it needs is missing.
// On a developer's machine it skips, with the reason; under CI (the
// environment variable CI set) the same check fails and names what is
// missing, so a package that failed to install cannot turn the run green
// without testing anything.
//
//   if (!Installed("ss-server")) QUARL_SKIP_OR_FAIL() << "ss-server is not installed";
//
// Like GTEST_SKIP it returns from the current function, so it works in a
// test body, in SetUp and in void helpers.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace quarl::testing {

inline bool InCI() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && *ci != '\0' && std::strcmp(ci, "0") != 0 && std::strcmp(ci, "false") != 0;
}

}  // namespace quarl::testing

#define QUARL_SKIP_OR_FAIL()                                                           \
  return ::testing::internal::AssertHelper(::quarl::testing::InCI()                     \
                                               ? ::testing::TestPartResult::kFatalFailure \
                                               : ::testing::TestPartResult::kSkip,        \
                                           __FILE__, __LINE__,                           \
                                           ::quarl::testing::InCI() ? "missing under CI" \
                                                                    : "Skipped") =       \
             ::testing::Message()
