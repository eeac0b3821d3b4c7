// tarkpost: writes a new local message into an area (echomail, which the next EXPORT sends on
// with its control lines) or into the netmail folder (with the INTL line, and FMPT/TOPT where
// points are involved, so that EXPORT and the mailers route it).
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "msgbase/stored_message.h"
#include "platform/platform.h"

namespace tarkel::toolbox {

// Turns the line ends of `input` (LF or CR LF) into CR; every other byte stays as it is.
std::string MessageTextOf(std::string_view input);

// Reads "ZONE:NET/NODE" or "ZONE:NET/NODE.POINT" (whole decimal numbers, nothing else) into
// the four numbers; false for anything else.
bool ReadNetmailAddress(std::string_view text, int16_t& zone, int16_t& net, int16_t& node,
                        int16_t& point);

// Runs tarkpost over `args` (the process arguments after the program name) in the current
// directory; the text comes from `input` unless -i names a file. Returns the exit status: 0
// when the message was written ("Wrote AREA/N.MSG"), 2 after a line naming a fatal failure
// (an unknown area tag among them), 4 after the usage text for a bad command line.
int RunTarkpost(const std::vector<std::string>& args, platform::Platform& os, std::FILE* input,
                std::FILE* log);

}  // namespace tarkel::toolbox
