/*
 * Gathers the six embedded PNG images into one static table, so the returned span stays valid
 * between calls.
 */
#include "platform/program_icons.hpp"

namespace quillfen::platform {

std::span<const ProgramIcon> programIcons() {
    static const ProgramIcon icons[] = {
        {256, programIcon256()}, {128, programIcon128()}, {64, programIcon64()},
        {32, programIcon32()},   {24, programIcon24()},   {16, programIcon16()},
    };
    return icons;
}

}  // namespace quillfen::platform
