// The AVX2 JSON kernel (with the AVX-512 string check it calls) must stay
// the only code that needs AVX2 or AVX-512, so that the
// program runs on any x86-64 processor and picks the portable kernel there.
// This test looks at its own executable, which links the whole JSON layer.
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <sstream>

#include "util/json_reader.h"
#include "util/process.h"

namespace corvane::json {
namespace {

std::string SelfPath() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// Whether an objdump line holds an instruction that needs AVX: every
// VEX-encoded mnemonic starts with "v", and only those touch ymm registers.
bool NeedsAvx(const std::string& line) {
  std::istringstream in(line);
  std::string address, mnemonic;
  in >> address >> mnemonic;
  if (address.empty() || address.back() != ':') return false;
  return (mnemonic.size() > 1 && mnemonic[0] == 'v') || line.find("%ymm") != std::string::npos;
}

TEST(JsonKernelIsolationTest, OnlyTheAvx2KernelHoldsAvx2Code) {
  const std::string self = SelfPath();
  auto symbols = RunAndCapture({"nm", "--defined-only", self}, 60);
  auto code = RunAndCapture({"objdump", "-d", "--no-show-raw-insn", self}, 120);
  if (!symbols || !code) GTEST_SKIP() << "nm or objdump is not available";

  // Address -> whether a global symbol (one that other code may call) is there.
  std::map<std::string, bool> global_at;
  std::istringstream nm(*symbols);
  for (std::string line; std::getline(nm, line);) {
    std::istringstream fields(line);
    std::string address, type;
    fields >> address >> type;
    if (type.size() != 1) continue;
    bool global = type[0] == 'T' || type[0] == 'W';
    address.erase(0, address.find_first_not_of('0'));
    global_at[address] = global_at[address] || global;
  }

  std::istringstream dump(*code);
  std::string function, function_address;
  std::vector<std::string> offenders;
  bool reported = false;
  for (std::string line; std::getline(dump, line);) {
    if (line.size() > 3 && line.ends_with(">:")) {
      function_address = line.substr(0, line.find(' '));
      function_address.erase(0, function_address.find_first_not_of('0'));
      function = line.substr(line.find('<'));
      reported = false;
      continue;
    }
    if (reported || !NeedsAvx(line)) continue;
    // The kernel's own factory is the one global way into the AVX2 code,
    // and the AVX-512 string check, which only that kernel calls, the one
    // into AVX-512 code.
    bool kernel = function.find("haswell") != std::string::npos ||
                  function.find("NewHaswellKernel") != std::string::npos ||
                  function.find("CheckStringAvx512") != std::string::npos;
    if (!kernel && global_at[function_address]) {
      offenders.push_back(function);
      reported = true;
    }
  }
  EXPECT_TRUE(offenders.empty()) << offenders.size() << " functions other code may call need AVX, first "
                                 << offenders.front();
}

}  // namespace
}  // namespace corvane::json
