// The node's version texts, in one place.
#pragma once

namespace Version {
// The package version (the project's version in CMake).
inline constexpr const char* kPackage = QM_VERSION;
// The build the gateway and the log know the node by ("BUILD_VERSION").
inline constexpr const char* kBuild = "1.0.02260922-1205";
// The client version sent when registering.
inline constexpr const char* kClient = "1.0.01";
}  // namespace Version
