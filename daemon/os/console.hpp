#pragma once
// The standard streams of a command-line program.
namespace quillfen::os {

// Makes standard output and error pass bytes unchanged, so that lines end in
// "\n" on every platform (Windows would write "\r\n" in text mode) and the
// programs' output is the same everywhere.
void writeStandardStreamsAsIs();

}  // namespace quillfen::os
