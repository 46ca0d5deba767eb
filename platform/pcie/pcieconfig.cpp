/*
 * Finds the configuration file, reads it whole and turns its last "cards" line into a set of card
 * numbers. When no such line exists, card 0 alone is present. A missing or unreadable file is
 * parsed as empty text, so it gives the same default.
 */
#include "platform/pcie/pcieconfig.h"

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <pwd.h>
#include <sstream>
#include <unistd.h>

namespace {

std::string trimmed(const std::string &s)
{
    std::size_t b = 0, e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b])))
        ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1])))
        --e;
    return s.substr(b, e - b);
}

std::string lower(std::string s)
{
    for (char &c : s)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

} // namespace

std::string PcieConfig::filePath()
{
    // The same folder QStandardPaths::GenericConfigLocation names.
    const char *xdg = std::getenv("XDG_CONFIG_HOME");
    // A relative XDG_CONFIG_HOME is ignored, as the XDG base directory rules require.
    if (xdg && xdg[0] == '/')
        return std::string(xdg) + "/KELDA_PCIE.cfg";
    const char *home = std::getenv("HOME");
    std::string h = home && home[0] ? home : "";
    // With HOME unset or empty, the password database supplies the home folder; if that also
    // fails, h stays empty and the path starts at the root folder.
    if (h.empty()) {
        if (const passwd *pw = ::getpwuid(::getuid()))
            h = pw->pw_dir ? pw->pw_dir : "";
    }
    return h + "/.config/KELDA_PCIE.cfg";
}

std::bitset<PcieConfig::MaxCards> PcieConfig::presentCards()
{
    std::ifstream in(filePath());
    if (!in)
        return parse(std::string());
    std::ostringstream text;
    text << in.rdbuf();
    return parse(text.str());
}

std::bitset<PcieConfig::MaxCards> PcieConfig::parse(const std::string &text)
{
    std::bitset<MaxCards> cards;
    bool listed = false;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        line = trimmed(line);
        if (line.empty() || line[0] == '#' || line[0] == ';')
            continue;
        const std::size_t eq = line.find('=');
        // Keys are matched after trimming and lower-casing, so " Cards =" counts; lines without
        // '=' and lines with other keys are skipped.
        if (eq == std::string::npos || lower(trimmed(line.substr(0, eq))) != "cards")
            continue;
        listed = true;
        cards.reset(); // the last "cards" line counts
        std::string values = line.substr(eq + 1);
        // Commas, semicolons and spaces all separate items: "0,1; 5" yields 0, 1 and 5.
        for (char &c : values)
            if (c == ',' || c == ';')
                c = ' ';
        std::istringstream items(values);
        std::string item;
        while (items >> item) {
            // Items with signs or other characters, or with more than two digits, are dropped;
            // "16" passes this test but then fails n < MaxCards.
            if (item.find_first_not_of("0123456789") != std::string::npos || item.size() > 2)
                continue;
            const unsigned long n = std::strtoul(item.c_str(), nullptr, 10);
            if (n < MaxCards)
                cards.set(n);
        }
    }
    // A "cards" line with no valid number still counts as listed and gives an empty set, unlike
    // having no such line at all.
    if (!listed)
        cards.set(0);
    return cards;
}
