/*
 * Checks comRegOK against a table of values, then drives EnsureCOMRegistered end to end on a
 * simulated host. The fixture points WINDIR and the program folder into a temporary directory; its
 * constructor creates neither the DLL nor a tool, so a test adds just what its scenario needs
 * through Tool, Register and a stub DLL file. Results are read from two places: the log text that
 * Run returns, and the file in which the fake tools record their arguments.
 */
#include "tally/com_reg.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/file.hpp"
#include "platform/testing/temp_env.hpp"

namespace parlevo::tally {
namespace {

namespace fs = std::filesystem;
using platform::View;

TEST(ComRegOKTest, Rules) {
  const std::string dll = "C:\\Program Files\\Parlevox\\Parlevoxsender.dll";
  struct Case {
    const char* name;
    std::string code_base, threading, dll;
    bool ok;
  };
  // In the first case both sides reduce to "c:/program files/parlevox/parlevoxsender.dll", which
  // the lower-cased URL contains. "another folder" has the right file name under the wrong folder,
  // so comparing names alone would wrongly accept it.
  const Case cases[] = {
      {"file URL of the DLL", "file:///C:/Program Files/Parlevox/Parlevoxsender.DLL", " apartment ", dll, true},
      {"plain path", "  C:\\PROGRAM FILES\\Parlevox\\Parlevoxsender.dll", "Apartment", dll, true},
      {"another folder", "file:///C:/Old/Parlevoxsender.dll", "Apartment", dll, false},
      {"threading Both", "file:///C:/Program Files/Parlevox/Parlevoxsender.dll", "Both", dll, false},
      {"missing values", "", "", dll, false},
      {"no DLL path", "", "", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(comRegOK(c.code_base, c.threading, c.dll), c.ok);
  }
}

// A fake Windows: the registry on a temporary hive, WINDIR with a registration tool that is a
// real program recording its arguments, and a program folder holding the DLL.
class EnsureCOMRegisteredTest : public ::testing::Test {
 protected:
  // WINDIR must be set before Tool is called, since regasmPath builds the tool's location from it.
  EnsureCOMRegisteredTest() {
    env_.Set("WINDIR", env_.dir() + "/Windows");
    exe_dir_ = env_.dir() + "/Program Files/Parlevox";
    fs::create_directories(exe_dir_);
    dll_ = exe_dir_ + "/Parlevoxsender.dll";
    calls_ = env_.dir() + "/calls.txt";
  }
  // Writes a shell script that appends its bitness and arguments to calls_, so the file also shows
  // the order of runs. It prints one error line whatever the exit code, which lets a test look for
  // that output in the log.
  void Tool(bool x64, int exit_code) {
    std::string path = regasmPath(x64);
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << "#!/bin/sh\necho \"" << (x64 ? "64" : "32") << " $*\" >> '" << calls_ << "'\n"
                        << "echo 'RegAsm : error RA0000 : could not load'\nexit " << exit_code << "\n";
    fs::permissions(path, fs::perms::owner_all);
  }
  // Returns void because the ASSERT macros need it; a failed one leaves this helper, not the
  // calling test.
  void Register(View view, const std::string& code_base, const std::string& threading) {
    auto k = platform::RegistryKey::Create(platform::Hive::kLocalMachine, kConnectorKey, platform::Access::kReadWrite, view);
    ASSERT_TRUE(k);
    ASSERT_TRUE(k->SetString("CodeBase", code_base));
    ASSERT_TRUE(k->SetString("ThreadingModel", threading));
  }
  // The clock is fixed at Unix time 0, so a test can compare a complete log line, and the debug
  // level lets the "not available" message through.
  std::string Run() {
    auto sink = std::make_shared<MemorySink>();
    EnsureCOMRegistered(Context(), exe_dir_, Logger(sink, LogLevel::kDebug, [] { return FromUnixSeconds(0); }));
    return sink->Text();
  }
  // The file exists only once a tool has run, so "" means that none did.
  std::string Calls() { return ReadFile(calls_).value_or(""); }

  platform::testing::TempEnv env_;
  std::string exe_dir_, dll_, calls_;
};

TEST_F(EnsureCOMRegisteredTest, WithoutTheToolOnThisHostItOnlyLogsAtDebugLevel) {
  std::string log = Run();
  EXPECT_NE(log.find("\"level\":\"DEBUG\",\"msg\":\"com-reg: registration tool not available on this system; skipping\""),
            std::string::npos)
      << log;
  // The DLL is absent here too, so this also shows that the missing tool is noticed before the
  // missing DLL would be warned about.
  EXPECT_EQ(log.find("WARN"), std::string::npos);
}

TEST_F(EnsureCOMRegisteredTest, MissingDLLIsAWarningAndNoRun) {
  Tool(true, 0);
  EXPECT_EQ(Run(), "{\"time\":\"1970-01-01T00:00:00Z\",\"level\":\"WARN\",\"msg\":\"com-reg: DLL not found; skipping "
                   "self-heal\",\"dll\":\"" + dll_ + "\"}\n");
  EXPECT_EQ(Calls(), "");
}

TEST_F(EnsureCOMRegisteredTest, StaleViewRunsTheToolUntilTheRegistrationIsRight) {
  std::ofstream(dll_) << "MZ";
  Tool(true, 0);
  Tool(false, 1);  // the 32-bit tool's outcome does not matter
  Register(View::k64, "file:///" + dll_, "Apartment");
  EXPECT_TRUE(comViewNeedsRegistration(View::k32, dll_));
  EXPECT_FALSE(comViewNeedsRegistration(View::k64, dll_));

  // Registered in the 32-bit view to a copy in another folder.
  Register(View::k32, "file:///C:/Old/Parlevoxsender.dll", "Apartment");
  std::string log = Run();
  EXPECT_NE(log.find("\"msg\":\"com-reg: registration stale/missing, re-running regasm\",\"dll\":\"" + dll_ +
                     "\",\"need64\":false,\"need32\":true}"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("\"level\":\"INFO\",\"msg\":\"com-reg: COM DLL (re)registered successfully\""), std::string::npos);
  // Both tools run although only the 32-bit view was stale, the 64-bit one first.
  EXPECT_EQ(Calls(), "64 " + dll_ + " /codebase /tlb\n32 " + dll_ + " /codebase /tlb\n");

  // Threading model "Both" is stale too; once right in both views nothing runs or logs.
  Register(View::k32, "file:///" + dll_, "Both");
  EXPECT_TRUE(comViewNeedsRegistration(View::k32, dll_));
  Register(View::k32, dll_, "Apartment");
  // Clears the record of the earlier run, so that the empty result below speaks for this run
  // alone.
  fs::remove(calls_);
  EXPECT_EQ(Run(), "");
  EXPECT_EQ(Calls(), "");
}

TEST_F(EnsureCOMRegisteredTest, FailingToolIsLoggedWithItsOutput) {
  std::ofstream(dll_) << "MZ";
  // No view is registered, so the tool is needed, and its exit status 3 has to appear in the
  // logged error together with what it printed.
  Tool(true, 3);
  std::string log = Run();
  EXPECT_NE(log.find("\"level\":\"ERROR\",\"msg\":\"com-reg: regasm failed\",\"err\":\"regasm64: exit status 3: "
                     "RegAsm : error RA0000 : could not load\"}"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("successfully"), std::string::npos);
}

}  // namespace
}  // namespace parlevo::tally
