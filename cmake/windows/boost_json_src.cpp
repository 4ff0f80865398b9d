// Boost.JSON's compiled part, built once for the Windows programs.
#include <boost/json/src.hpp>
