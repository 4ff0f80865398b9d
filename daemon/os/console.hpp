#pragma once
// The standard streams of a command-line program.
namespace quillfen::os {

// Makes standard output and error pass bytes unchanged, so that lines end in
// "\n" on every platform (Windows would write "\r\n" in text mode) and the
// programs' output is the same everywhere.
void writeStandardStreamsAsIs();

// Whether standard output is a terminal a person reads (a console window on
// Windows). There, it also turns on the console's handling of colour escape
// sequences, so readable output can be coloured the same way everywhere.
bool standardOutputIsTerminal();

}  // namespace quillfen::os
