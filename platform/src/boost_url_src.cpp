// Boost.URL's compiled part, built here once: the toolchains carry its headers only.
#include <boost/url/src.hpp>
