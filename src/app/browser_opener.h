// Opens the system web browser on the local URL.
#pragma once

#include <string>

namespace meshlark::app {

// Waits 1.5 s on a detached thread, then asks the system opener (xdg-open) to
// show `url`; the result is ignored. The opener runs with an argument vector,
// never through a shell. MESHLARK_NO_BROWSER=1 in the environment skips it
// (tests, headless machines).
void open_browser_later(const std::string& url);

}  // namespace meshlark::app
