// Boost.URL's compiled part, built once for the Windows programs.
#include <boost/url/src.hpp>
