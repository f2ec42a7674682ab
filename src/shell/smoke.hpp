// The start-up check for automated tests: with DOWNLOADER_SMOKE_REPORT set to a file path, once
// the main window's page has loaded, the shell asks the page what it sees (smoke_probe.js),
// saves a screenshot beside the report ("{path}.png"), writes the report as JSON and quits.
#pragma once

#include <string>

namespace ovik::shell {

class ShellWindow;

void arm_smoke_report(ShellWindow& main_window, std::string report_path);

}  // namespace ovik::shell
