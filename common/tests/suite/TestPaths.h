// This build's folders and programs, as absolute paths, for the test and
// benchmark programs. Each program gets them from one small source generated
// for it (cmake/Vessolin.cmake), not from definitions on every compile: a
// source compiled with a checkout's path in it would miss the compiler cache
// in any other checkout. A program defines only the functions it was given.
#pragma once

namespace test_paths {

const char* testSourceDir();     // <library folder>/tests
const char* projectSourceDir();  // the top of the source tree
const char* projectBinaryDir();  // the top of the build tree
const char* agentExecutable();
const char* updaterExecutable();
const char* updaterTestclockExecutable();

}  // namespace test_paths

#define TEST_SOURCE_DIR (::test_paths::testSourceDir())
#define PROJECT_SOURCE_DIR (::test_paths::projectSourceDir())
#define PROJECT_BINARY_DIR (::test_paths::projectBinaryDir())
#define AGENT_EXECUTABLE (::test_paths::agentExecutable())
#define UPDATER_EXECUTABLE (::test_paths::updaterExecutable())
#define UPDATER_TESTCLOCK_EXECUTABLE (::test_paths::updaterTestclockExecutable())
