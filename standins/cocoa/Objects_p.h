// The stand-in's Cocoa objects: reference counted, released by the
// innermost autorelease pool of the thread that autoreleased them.
#pragma once

#include <QByteArray>
#include <QString>
#include <QtGlobal>

#include <atomic>
#include <chrono>
#include <functional>
#include <utility>
#include <vector>

#include "CocoaStandin.h"

class NSObject
{
public:
    NSObject() = default;
    virtual ~NSObject();
    NSObject(const NSObject &) = delete;
    NSObject &operator=(const NSObject &) = delete;

    void retain();
    void release();
    // Hands the caller's reference to the current pool.
    NSObject *autorelease();

    // Shared objects that live for the whole process (constants, the file
    // manager, the cursors) ignore retain and release.
    void makeImmortal() { immortal = true; }

private:
    std::atomic<int> references{1};
    bool immortal = false;
};

template <typename T>
T *autoreleased(T *object)
{
    object->autorelease();
    return object;
}

class NSString : public NSObject
{
public:
    explicit NSString(QString t) : text(std::move(t)) {}
    const QString text;
};

class NSNumber : public NSObject
{
public:
    explicit NSNumber(qint64 v) : value(v) {}
    const qint64 value;
};

// Keys compare by their text, as Cocoa's isEqual: does for strings.
class NSDictionary : public NSObject
{
public:
    ~NSDictionary() override;
    // Takes a reference to value.
    void insert(const QString &key, NSObject *value);
    NSObject *find(const QString &key) const;

private:
    std::vector<std::pair<QString, NSObject *>> entries;
};

class NSArray : public NSObject
{
public:
    ~NSArray() override;
    // Takes a reference to item.
    void append(NSObject *item);
    std::vector<NSObject *> items;
};

class NSEnumerator : public NSObject
{
public:
    explicit NSEnumerator(NSArray *a);
    ~NSEnumerator() override;
    NSArray *const array;
    size_t next = 0;
};

class NSError : public NSObject
{
public:
    NSError(int c, QString d) : code(c), description(std::move(d)) {}
    const int code;
    const QString description;
};

class NSPasteboard : public NSObject
{
};

class NSAppleScript : public NSObject
{
public:
    QString source;
    bool initialised = false;
};

class NSFileManager : public NSObject
{
};

class NSCursor : public NSObject
{
public:
    explicit NSCursor(standin::Cursor k) : kind(k) {}
    const standin::Cursor kind;
};

// Keeps the bytes that cStringUsingEncoding: hands out alive until the pool
// that holds it drains.
class CStringBuffer : public NSObject
{
public:
    explicit CStringBuffer(QByteArray b) : bytes(std::move(b)) {}
    const QByteArray bytes;
};

class NSAutoreleasePool : public NSObject
{
public:
    std::vector<NSObject *> objects;
    NSAutoreleasePool *outer = nullptr;
};

namespace standin {

NSString *makeString(const QString &text);
NSError *makeError(int code, const QString &description);

bool onMainThread();
// Cocoa's main-thread-only calls begin with this (see MainThreadRule).
void requireMainThread(const char *call);
// Hands `handle` to the main loop and waits at most `timeout` for it to
// have run; false when the time ran out, and then it never runs.
bool handOnMainLoop(std::function<void()> handle, std::chrono::milliseconds timeout);

// Begins each pasteboard call: the general pasteboard is one object per
// process, which the spreadsheet uses on its main thread, so the library's
// calls of it are main-thread-only calls (MainThreadRule). Counts them.
class PasteboardCall
{
public:
    explicit PasteboardCall(const char *call);
    PasteboardCall(const PasteboardCall &) = delete;
    PasteboardCall &operator=(const PasteboardCall &) = delete;
};

} // namespace standin
