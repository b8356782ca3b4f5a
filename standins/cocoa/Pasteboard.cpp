// The general pasteboard of the stand-in Cocoa: the stand-in suite's shared
// clipboard (standins/common/Clipboard.h), which the capture dialog, the
// data manager and the script interpreter's paste use too. It holds one
// item of type "public.png" or nothing: a writer's other types are dropped,
// and an item without a PNG writes nothing.
#include "Objects_p.h"

#include <atomic>

#include "Clipboard.h"
#include "mac/CocoaLayer_p.h"

namespace {

const QString kPngType = QStringLiteral("public.png");

std::atomic<int> failingWrites{0};
std::atomic<bool> dataWithheld{false};

// Takes one of the writes a test asked to fail, if any is left.
bool writeFails()
{
    int left = failingWrites.load();
    while (left > 0) {
        if (failingWrites.compare_exchange_weak(left, left - 1))
            return true;
    }
    return false;
}

} // namespace

void standin::failPasteboardWrites(int count)
{
    failingWrites.store(count);
}

void standin::withholdPasteboardData(bool withhold)
{
    dataWithheld.store(withhold);
}

NSPasteboardItem::~NSPasteboardItem()
{
    for (auto &entry : entries)
        entry.second->release();
}

void NSPasteboardItem::set(const QString &type, NSData *data)
{
    for (auto &entry : entries) {
        if (entry.first == type) {
            entry.second->release();
            entry.second = data;
            return;
        }
    }
    entries.emplace_back(type, data);
}

NSData *NSPasteboardItem::find(const QString &type) const
{
    for (const auto &entry : entries) {
        if (entry.first == type)
            return entry.second;
    }
    return nullptr;
}

namespace cocoa {

NSPasteboard *pasteboardGeneralPasteboard()
{
    standin::PasteboardCall call("[NSPasteboard generalPasteboard]");
    static NSPasteboard *general = [] {
        auto *p = new NSPasteboard;
        p->makeImmortal();
        return p;
    }();
    return general;
}

qint64 pasteboardChangeCount(NSPasteboard *pasteboard)
{
    standin::PasteboardCall call("[NSPasteboard changeCount]");
    return pasteboard ? standin::readClipboardChangeCount() : 0;
}

NSArray *pasteboardPasteboardItems(NSPasteboard *pasteboard)
{
    standin::PasteboardCall call("[NSPasteboard pasteboardItems]");
    if (!pasteboard)
        return nullptr;
    auto *items = autoreleased(new NSArray);
    const standin::Clipboard now = standin::readClipboard();
    if (now.png) {
        auto *item = new NSPasteboardItem;
        item->set(kPngType, new NSData(*now.png));
        items->append(item);
    }
    return items;
}

qint64 pasteboardClearContents(NSPasteboard *pasteboard)
{
    standin::PasteboardCall call("[NSPasteboard clearContents]");
    return pasteboard ? standin::changeClipboard(std::nullopt, true) : 0;
}

bool pasteboardWriteObjects(NSPasteboard *pasteboard, NSArray *items)
{
    standin::PasteboardCall call("[NSPasteboard writeObjects:]");
    if (!pasteboard || !items || writeFails())
        return false;
    for (NSObject *object : items->items) {
        auto *item = dynamic_cast<NSPasteboardItem *>(object);
        if (NSData *png = item ? item->find(kPngType) : nullptr)
            return standin::changeClipboard(png->bytes, false) >= 0;
    }
    return false;
}

NSPasteboardItem *pasteboardItemNew()
{
    standin::PasteboardCall call("[NSPasteboardItem new]");
    return new NSPasteboardItem;
}

NSArray *pasteboardItemTypes(NSPasteboardItem *item)
{
    standin::PasteboardCall call("[NSPasteboardItem types]");
    if (!item)
        return nullptr;
    auto *types = autoreleased(new NSArray);
    for (const auto &entry : item->entries)
        types->append(new NSString(entry.first));
    return types;
}

NSData *pasteboardItemDataForType(NSPasteboardItem *item, NSString *type)
{
    standin::PasteboardCall call("[NSPasteboardItem dataForType:]");
    if (!item || !type || dataWithheld.load())
        return nullptr;
    NSData *data = item->find(type->text);
    if (!data)
        return nullptr;
    data->retain();
    return autoreleased(data);
}

bool pasteboardItemSetDataForType(NSPasteboardItem *item, NSData *data, NSString *type)
{
    standin::PasteboardCall call("[NSPasteboardItem setData:forType:]");
    if (!item || !data || !type)
        return false;
    data->retain();
    item->set(type->text, data);
    return true;
}

void pasteboardItemRelease(NSPasteboardItem *item)
{
    standin::PasteboardCall call("[NSPasteboardItem release]");
    if (item)
        item->release();
}

UInteger arrayCount(NSArray *array)
{
    return array ? UInteger(array->items.size()) : 0;
}

NSPasteboardItem *arrayPasteboardItemAtIndex(NSArray *array, UInteger index)
{
    if (!array || index >= array->items.size())
        return nullptr;
    return dynamic_cast<NSPasteboardItem *>(array->items[index]);
}

NSArray *arrayWithPasteboardItems(NSPasteboardItem *const *items, UInteger count)
{
    if (!items && count)
        return nullptr;
    auto *array = autoreleased(new NSArray);
    for (UInteger i = 0; i < count; ++i) {
        if (!items[i])
            continue;
        items[i]->retain();
        array->append(items[i]);
    }
    return array;
}

NSData *dataWithBytesLength(const void *bytes, UInteger length)
{
    if (!bytes && length)
        return nullptr;
    return autoreleased(new NSData(QByteArray(static_cast<const char *>(bytes), qsizetype(length))));
}

const void *dataBytes(NSData *data)
{
    return data ? data->bytes.constData() : nullptr;
}

UInteger dataLength(NSData *data)
{
    return data ? UInteger(data->bytes.size()) : 0;
}

} // namespace cocoa
