#ifndef MIBBET_SERVE_PAGE_H
#define MIBBET_SERVE_PAGE_H

#include <string>

// The remote's web page, built into the program: no outside resources.
const std::string& remotePage();

#endif
