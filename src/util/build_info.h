// What the agent is and what it was built for, in the service's vocabulary.
#pragma once

#include <string_view>

namespace corvane {

inline constexpr std::string_view kAgentVersion = "0.1.0";

#if defined(_WIN32)
inline constexpr std::string_view kBuildOS = "windows";
#elif defined(__APPLE__)
inline constexpr std::string_view kBuildOS = "darwin";
#else
inline constexpr std::string_view kBuildOS = "linux";
#endif

#if defined(__x86_64__) || defined(_M_X64)
inline constexpr std::string_view kBuildArch = "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
inline constexpr std::string_view kBuildArch = "arm64";
#elif defined(__i386__) || defined(_M_IX86)
inline constexpr std::string_view kBuildArch = "386";
#else
#error "unsupported build architecture"
#endif

// The toolchain that built the program, such as "g++ 12.2.0".
#if defined(__clang__)
inline constexpr std::string_view kToolchain = "clang++ " __clang_version__;
#elif defined(__GNUC__)
inline constexpr std::string_view kToolchain = "g++ " __VERSION__;
#else
inline constexpr std::string_view kToolchain = "unknown";
#endif

}  // namespace corvane
