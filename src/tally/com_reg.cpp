/*
 * Keeps the connector DLL registered for COM. EnsureCOMRegistered reads the registration in the
 * 64-bit and the 32-bit registry view, and if either is missing or does not fit the DLL beside the
 * program, it runs regasm for both. It returns nothing: failures only reach the log, so the caller
 * carries on either way.
 */
#include "tally/com_reg.hpp"

#include "base/strings.hpp"
#include "platform/env.hpp"
#include "platform/host.hpp"
#include "platform/process.hpp"
#include "tally/ini.hpp"
#include "tally/ini_path.hpp"

namespace parlevo::tally {
namespace {

std::string ForCompare(std::string_view s) {
  std::string out = ASCIILower(TrimASCIISpace(s));
  for (char& c : out)
    if (c == '\\') c = '/';
  return out;
}

std::string ValueOrEmpty(const platform::RegistryKey& key, std::string_view name) {
  auto v = key.GetString(name);
  return v ? *v : std::string();
}

std::string Combined(const platform::ProcessResult& r) {
  std::string out = r.out + r.err;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ')) out.pop_back();
  return out;
}

}  // namespace

bool comRegOK(std::string_view code_base, std::string_view threading_model, std::string_view dll_path) {
  std::string dll = ForCompare(dll_path);
  // An empty path would be found in any code base, so it is settled here, before the threading
  // model is looked at.
  if (dll.empty()) return true;
  if (ASCIILower(TrimASCIISpace(threading_model)) != "apartment") return false;
  return ForCompare(code_base).find(dll) != std::string::npos;
}

bool comViewNeedsRegistration(platform::View view, const std::string& dll_path) {
  auto key = platform::RegistryKey::Open(platform::Hive::kLocalMachine, kConnectorKey, platform::Access::kRead, view);
  // A key that cannot be opened counts as not registered, whatever the cause.
  if (!key) return true;
  std::string code_base = ValueOrEmpty(*key, "CodeBase");
  std::string threading = ValueOrEmpty(*key, "ThreadingModel");
  key->Close();
  return !comRegOK(code_base, threading, dll_path);
}

std::string regasmPath(bool x64) {
  auto windir = platform::Getenv("WINDIR");
  std::string dir = windir && !windir->empty() ? *windir : "C:\\Windows";
  for (const char* part : {"Microsoft.NET", x64 ? "Framework64" : "Framework", "v4.0.30319", "regasm.exe"})
    dir = JoinPath(dir, part);
  return dir;
}

Status runRegasm(const Context& ctx, const std::string& dll_path) {
  // With /codebase regasm records where the DLL lies, which is the value comRegOK compares later;
  // /tlb also creates and registers a type library.
  std::vector<std::string> argv = {regasmPath(true), dll_path, "/codebase", "/tlb"};
  auto run = platform::RunProcess(ctx, argv);
  if (!run) return Fail("regasm64: " + run.error().message() + ": ");
  if (!run->ok()) {
    std::string why = run->signal ? "signal: " + std::to_string(run->signal) : "exit status " + std::to_string(run->exit_code);
    return Fail("regasm64: " + why + ": " + Combined(*run));
  }
  // Only the 64-bit run decides the result. The 32-bit one is tried when its tool exists, and its
  // outcome is ignored.
  if (std::string x86 = regasmPath(false); fileExists(x86)) {
    argv[0] = x86;
    (void)platform::RunProcess(ctx, argv);
  }
  return Ok();
}

void EnsureCOMRegistered(const Context& ctx, const std::string& exe_dir, const Logger& logger) {
  // On Windows a missing tool is not skipped quietly but comes up as a regasm failure below.
  if (!platform::kIsWindows && !fileExists(regasmPath(true))) {
    logger.Debug("com-reg: registration tool not available on this system; skipping",
                 {{"tool", regasmPath(true)}});
    return;
  }
  std::string dll = JoinPath(exe_dir, kConnectorDLL);
  if (!fileExists(dll)) {
    logger.Warn("com-reg: DLL not found; skipping self-heal", {{"dll", dll}});
    return;
  }
  // Both views are read before deciding, so the warning can report the state of each.
  bool need64 = comViewNeedsRegistration(platform::View::k64, dll);
  bool need32 = comViewNeedsRegistration(platform::View::k32, dll);
  if (!need64 && !need32) return;
  logger.Warn("com-reg: registration stale/missing, re-running regasm",
              {{"dll", dll}, {"need64", need64}, {"need32", need32}});
  if (auto st = runRegasm(ctx, dll); !st) {
    logger.Error("com-reg: regasm failed", {{"err", st.error()}});
    return;
  }
  logger.Info("com-reg: COM DLL (re)registered successfully");
}

}  // namespace parlevo::tally
