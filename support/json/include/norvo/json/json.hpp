// The JSON layer: a streaming pull reader, compact and pretty writers, the generic value tree
// and the typed layer that reads and writes records, enumerations and text-valued types.
// See codec.hpp for how a type plugs in.
#pragma once

#include "norvo/json/codec.hpp"       // IWYU pragma: export
#include "norvo/json/json_error.hpp"  // IWYU pragma: export
#include "norvo/json/reader.hpp"      // IWYU pragma: export
#include "norvo/json/value.hpp"       // IWYU pragma: export
#include "norvo/json/writer.hpp"      // IWYU pragma: export
