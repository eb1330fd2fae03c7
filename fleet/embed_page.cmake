# Turns the page into a C++ source at build time: cmake -DIN=page.html -DOUT=page.cpp -P
# embed_page.cmake. The bytes are written as numbers, so nothing in the page needs
# quoting and the build never fetches anything.
file(READ "${IN}" PAGE_HEX HEX)
string(LENGTH "${PAGE_HEX}" HEX_LEN)
math(EXPR PAGE_LEN "${HEX_LEN} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," PAGE_BYTES "${PAGE_HEX}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)"
       "\\1\n" PAGE_BYTES "${PAGE_BYTES}")
file(WRITE "${OUT}.tmp"
     "// Generated from fleet/page.html at build time; edit that file instead.\n"
     "namespace coopkit_fleet {\n"
     "extern const char* const g_lpszFleetPage;\n"
     "extern const unsigned long g_unFleetPageLen;\n"
     "static const unsigned char s_aPage[] = {\n${PAGE_BYTES}0};\n"
     "const char* const g_lpszFleetPage = reinterpret_cast<const char*>(s_aPage);\n"
     "const unsigned long g_unFleetPageLen = ${PAGE_LEN};\n"
     "}  // namespace coopkit_fleet\n")
file(RENAME "${OUT}.tmp" "${OUT}")
