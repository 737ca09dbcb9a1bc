// Keeping the COM connector registered: Tally's TDL calls "Parlevoxsender.dll" through COM, and a
// registration that is missing or names another copy of the DLL breaks every send from Tally.
// Registration is done by the .NET registration tool, as the installer does it.
#pragma once

#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "platform/registry.hpp"

namespace parlevo::tally {

inline constexpr std::string_view kConnectorDLL = "Parlevoxsender.dll";
inline constexpr std::string_view kConnectorKey =
    "SOFTWARE\\Classes\\CLSID\\{3C9F0E2D-B4E5-4A3C-0D8F-2345678901BC}\\InprocServer32";

// Checks the registration in the 64-bit and 32-bit views for the DLL in exe_dir and runs the
// registration tool when either is wrong. Outcomes are logged, never returned. Where the tool
// does not exist (hosts other than Windows without one), logs that at debug level and does
// nothing else.
void EnsureCOMRegistered(const Context& ctx, const std::string& exe_dir, const Logger& logger);

// True when the key cannot be opened in view or its values fail comRegOK.
bool comViewNeedsRegistration(platform::View view, const std::string& dll_path);
// ThreadingModel "Apartment" (any case, trimmed) and a CodeBase that contains the DLL's path
// (both trimmed, "\" as "/", lower-cased), so a file URL of the DLL matches. An empty DLL path
// counts as OK.
bool comRegOK(std::string_view code_base, std::string_view threading_model, std::string_view dll_path);
// Runs the 64-bit registration tool on dll_path, then the 32-bit one when it exists (its outcome
// ignored). The tools live under WINDIR (default "C:\Windows").
Status runRegasm(const Context& ctx, const std::string& dll_path);
// The 64-bit and 32-bit tools' paths.
std::string regasmPath(bool x64);

}  // namespace parlevo::tally
