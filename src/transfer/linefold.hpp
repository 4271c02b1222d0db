#pragma once
// Everything of the line-ending library: binary detection, the conversion
// decision and converting stream, and the "eol_policy" rule.
#include "transfer/binary_detect.hpp"
#include "transfer/bytestream.hpp"
#include "transfer/eol.hpp"
#include "transfer/eol_policy.hpp"
