#include "Objects_p.h"

#include <QStringDecoder>

#include <algorithm>

#include "mac/CocoaLayer_p.h"

namespace {

// Objects autoreleased while a thread has no pool; Cocoa leaks them, the
// stand-in releases them when the thread ends.
struct OrphanObjects
{
    std::vector<NSObject *> objects;
    ~OrphanObjects()
    {
        for (NSObject *o : objects)
            o->release();
    }
};

thread_local NSAutoreleasePool *innermostPool = nullptr;
thread_local OrphanObjects orphans;

NSString *constant(const char *text)
{
    auto *s = new NSString(QString::fromLatin1(text));
    s->makeImmortal();
    return s;
}

QString withoutTrailingSlashes(QString path)
{
    while (path.size() > 1 && path.endsWith(QLatin1Char('/')))
        path.chop(1);
    return path;
}

} // namespace

NSObject::~NSObject() = default;

void NSObject::retain()
{
    if (!immortal)
        references.fetch_add(1, std::memory_order_relaxed);
}

void NSObject::release()
{
    if (!immortal && references.fetch_sub(1, std::memory_order_acq_rel) == 1)
        delete this;
}

NSObject *NSObject::autorelease()
{
    if (innermostPool)
        innermostPool->objects.push_back(this);
    else
        orphans.objects.push_back(this);
    return this;
}

NSDictionary::~NSDictionary()
{
    for (auto &entry : entries)
        entry.second->release();
}

void NSDictionary::insert(const QString &key, NSObject *value)
{
    entries.emplace_back(key, value);
}

NSObject *NSDictionary::find(const QString &key) const
{
    for (const auto &entry : entries) {
        if (entry.first == key)
            return entry.second;
    }
    return nullptr;
}

NSArray::~NSArray()
{
    for (NSObject *item : items)
        item->release();
}

void NSArray::append(NSObject *item)
{
    items.push_back(item);
}

NSEnumerator::NSEnumerator(NSArray *a) : array(a)
{
    array->retain();
}

NSEnumerator::~NSEnumerator()
{
    array->release();
}

namespace standin {

NSString *makeString(const QString &text)
{
    return autoreleased(new NSString(text));
}

NSError *makeError(int code, const QString &description)
{
    return autoreleased(new NSError(code, description));
}

} // namespace standin

namespace cocoa {

NSAutoreleasePool *autoreleasePoolNew()
{
    auto *pool = new NSAutoreleasePool;
    pool->outer = innermostPool;
    innermostPool = pool;
    return pool;
}

void autoreleasePoolDrain(NSAutoreleasePool *pool)
{
    if (!pool)
        return;
    // Draining a pool drains the pools opened inside it as well.
    for (;;) {
        NSAutoreleasePool *inner = innermostPool;
        if (!inner)
            return;
        innermostPool = inner->outer;
        // Releasing may autorelease more; those land in the outer pool.
        for (NSObject *o : inner->objects)
            o->release();
        delete inner;
        if (inner == pool)
            return;
    }
}

NSString *stringWithUTF8String(const char *bytes)
{
    if (!bytes)
        return nullptr;
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder(QByteArrayView(bytes));
    if (decoder.hasError())
        return nullptr;
    return standin::makeString(text);
}

NSString *stringWithCharacters(const char16_t *characters, UInteger length)
{
    if (!characters && length)
        return nullptr;
    return standin::makeString(
        QString(reinterpret_cast<const QChar *>(characters), qsizetype(length)));
}

// Enough of the format language for the one format in use: "%@" takes the
// object's description, "%%" is a percent sign.
NSString *stringWithFormat(NSString *format, NSString *argument)
{
    if (!format)
        return nullptr;
    const QString &f = format->text;
    QString result;
    bool used = false;
    for (qsizetype i = 0; i < f.size(); ++i) {
        if (f.at(i) == QLatin1Char('%') && i + 1 < f.size()) {
            const QChar c = f.at(i + 1);
            if (c == QLatin1Char('%')) {
                result += QLatin1Char('%');
                ++i;
                continue;
            }
            if (c == QLatin1Char('@') && !used) {
                result += argument ? argument->text : QStringLiteral("(null)");
                used = true;
                ++i;
                continue;
            }
        }
        result += f.at(i);
    }
    return standin::makeString(result);
}

UInteger stringLength(NSString *string)
{
    return string ? UInteger(string->text.size()) : 0;
}

void stringGetCharacters(NSString *string, char16_t *buffer, UInteger location, UInteger length)
{
    if (!string || !buffer)
        return;
    const UInteger size = UInteger(string->text.size());
    if (location > size || length > size - location)
        return;
    const char16_t *units = reinterpret_cast<const char16_t *>(string->text.utf16());
    std::copy(units + location, units + location + length, buffer);
}

const char *stringCStringUsingEncoding(NSString *string, UInteger encoding)
{
    if (!string)
        return nullptr;
    QByteArray bytes;
    if (encoding == ASCIIStringEncoding) {
        for (QChar c : string->text) {
            if (c.unicode() > 0x7f)
                return nullptr;
        }
        bytes = string->text.toLatin1();
    } else if (encoding == UTF8StringEncoding) {
        bytes = string->text.toUtf8();
    } else {
        return nullptr;
    }
    return autoreleased(new CStringBuffer(bytes))->bytes.constData();
}

NSString *stringByDeletingLastPathComponent(NSString *string)
{
    if (!string)
        return nullptr;
    const QString path = withoutTrailingSlashes(string->text);
    if (path == QLatin1String("/"))
        return standin::makeString(path);
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    if (slash < 0)
        return standin::makeString(QString());
    if (slash == 0)
        return standin::makeString(QStringLiteral("/"));
    return standin::makeString(withoutTrailingSlashes(path.left(slash)));
}

NSString *appleScriptErrorMessageKey()
{
    static NSString *key = constant("NSAppleScriptErrorMessage");
    return key;
}

NSString *appleScriptErrorNumberKey()
{
    static NSString *key = constant("NSAppleScriptErrorNumber");
    return key;
}

NSString *fileSystemNumberKey()
{
    static NSString *key = constant("NSFileSystemNumber");
    return key;
}

NSString *dictionaryValueForKey(NSDictionary *dictionary, NSString *key)
{
    if (!dictionary || !key)
        return nullptr;
    return dynamic_cast<NSString *>(dictionary->find(key->text));
}

NSNumber *dictionaryObjectForKey(NSDictionary *dictionary, NSString *key)
{
    if (!dictionary || !key)
        return nullptr;
    return dynamic_cast<NSNumber *>(dictionary->find(key->text));
}

qint64 numberLongValue(NSNumber *number)
{
    return number ? number->value : 0;
}

NSEnumerator *arrayObjectEnumerator(NSArray *array)
{
    if (!array)
        return nullptr;
    return autoreleased(new NSEnumerator(array));
}

NSString *enumeratorNextObject(NSEnumerator *enumerator)
{
    if (!enumerator || enumerator->next >= enumerator->array->items.size())
        return nullptr;
    return dynamic_cast<NSString *>(enumerator->array->items[enumerator->next++]);
}

NSString *errorLocalizedDescription(NSError *error)
{
    return error ? standin::makeString(error->description) : nullptr;
}

} // namespace cocoa
