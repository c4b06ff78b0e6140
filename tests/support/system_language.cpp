/*
 * Chooses at run time between two caller-supplied texts on Windows; other builds return the
 * English one.
 */
#include "support/system_language.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace support {

std::string windows_words(const std::string& english, const std::string& chinese) {
#ifdef _WIN32
    return GetACP() == 936 ? chinese : english;
#else
    (void)chinese;
    return english;
#endif
}

}  // namespace support
