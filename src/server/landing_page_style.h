#pragma once

#include <string>

namespace unitscope::server {

// The landing page's built-in stylesheet.
const std::string& LandingPageStyle();

}  // namespace unitscope::server
