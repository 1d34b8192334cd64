/*
 * Feeds arbitrary text to parse_item_list and checks how many items come back and how their texts
 * end.
 */
#include "platform/ui/controls.h"

#include "tests/fuzz/fuzz_text.h"

#include <cstdio>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    for_each_text(data, size, [](const QString& text) {
        const std::vector<rg_list_item> items = parse_item_list(text);
        const qsizetype pieces = text.isEmpty() ? 0 : text.count(u'\n') + 1;
        // Two lines make one item and an odd last one makes none: "a\nb\nc" is 3 pieces, 1 item.
        FUZZ_CHECK(qsizetype(items.size()) == pieces / 2);
        for (const rg_list_item& item : items) {
            FUZZ_CHECK(!item.text.contains(u'\n'));
            FUZZ_CHECK(item.text.isEmpty() || item.text.back().unicode() > 32);
            FUZZ_CHECK(item.text.isEmpty() || item.text.back() != QChar(0x3000));
        }
    });
    return 0;
}
