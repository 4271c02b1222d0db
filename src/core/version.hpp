/*
 * Holds the version text shown in help and start-up output.
 */
#pragma once
namespace bf {
inline constexpr const char* VERSION = "0.1.0";
}
