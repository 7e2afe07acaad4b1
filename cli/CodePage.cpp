#include "cli/CodePage.h"

#include "cli/CliError.h"
#include "cli/Utf8.h"

namespace velmora::cli {

bool IsDoubleByteCodePage(uint32_t codePage) {
    return codePage == 932 || codePage == 936 || codePage == 949 || codePage == 950;
}

bool IsAnsiCodePage(uint32_t codePage) {
    return codePage == 874 || IsDoubleByteCodePage(codePage) || (codePage >= 1250 && codePage <= 1258);
}

void RefuseCharacter(uint32_t codePage, char32_t character) {
    throw CliError(kExitBadInput, "code page " + std::to_string(codePage) + " cannot hold the character " +
                                      DescribeCharacter(character));
}

}  // namespace velmora::cli
