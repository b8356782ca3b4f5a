// Built without automatic reference counting: alloc, init and release are
// sent as the routines ask for them.
#import <AppKit/AppKit.h>
#import <Foundation/Foundation.h>
#if __has_include(<dispatch/dispatch.h>)
#include <dispatch/dispatch.h>
#endif

#include "mac/CocoaLayer_p.h"

// A function and its context as an object the run loop can perform.
@interface TivraMainThreadWork : NSObject {
    void (*work)(void *);
    void *context;
}
- (instancetype)initWithWork:(void (*)(void *))w context:(void *)c;
- (void)run;
@end

@implementation TivraMainThreadWork
- (instancetype)initWithWork:(void (*)(void *))w context:(void *)c
{
    if ((self = [super init])) {
        work = w;
        context = c;
    }
    return self;
}
- (void)run
{
    work(context);
}
@end

namespace cocoa {

NSAutoreleasePool *autoreleasePoolNew()
{
    return [NSAutoreleasePool new];
}

void autoreleasePoolDrain(NSAutoreleasePool *pool)
{
    [pool drain];
}

NSString *stringWithUTF8String(const char *bytes)
{
    return [NSString stringWithUTF8String:bytes];
}

NSString *stringWithCharacters(const char16_t *characters, UInteger length)
{
    return [NSString stringWithCharacters:reinterpret_cast<const unichar *>(characters)
                                   length:length];
}

NSString *stringWithFormat(NSString *format, NSString *argument)
{
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wformat-nonliteral"
    return [NSString stringWithFormat:format, argument];
#pragma clang diagnostic pop
}

UInteger stringLength(NSString *string)
{
    return [string length];
}

void stringGetCharacters(NSString *string, char16_t *buffer, UInteger location, UInteger length)
{
    [string getCharacters:reinterpret_cast<unichar *>(buffer) range:NSMakeRange(location, length)];
}

const char *stringCStringUsingEncoding(NSString *string, UInteger encoding)
{
    // An integer on Apple's systems, an enumeration in other Foundations.
    return [string cStringUsingEncoding:static_cast<NSStringEncoding>(encoding)];
}

NSString *stringByDeletingLastPathComponent(NSString *string)
{
    return [string stringByDeletingLastPathComponent];
}

NSString *appleScriptErrorMessageKey()
{
    return NSAppleScriptErrorMessage;
}

NSString *appleScriptErrorNumberKey()
{
    return NSAppleScriptErrorNumber;
}

NSString *fileSystemNumberKey()
{
    return NSFileSystemNumber;
}

NSString *dictionaryValueForKey(NSDictionary *dictionary, NSString *key)
{
    return [dictionary valueForKey:key];
}

NSNumber *dictionaryObjectForKey(NSDictionary *dictionary, NSString *key)
{
    return [dictionary objectForKey:key];
}

qint64 numberLongValue(NSNumber *number)
{
    return [number longValue];
}

NSAppleScript *appleScriptAlloc()
{
    return [NSAppleScript alloc];
}

NSAppleScript *appleScriptInitWithSource(NSAppleScript *script, NSString *source)
{
    return [script initWithSource:source];
}

void appleScriptExecuteAndReturnError(NSAppleScript *script, NSDictionary **errorInfo)
{
    [script executeAndReturnError:errorInfo];
}

void appleScriptRelease(NSAppleScript *script)
{
    [script release];
}

NSFileManager *fileManagerDefaultManager()
{
    return [NSFileManager defaultManager];
}

NSDictionary *fileManagerAttributesOfFileSystemForPath(NSFileManager *manager, NSString *path,
                                                       NSError **error)
{
    return [manager attributesOfFileSystemForPath:path error:error];
}

NSArray *fileManagerContentsOfDirectoryAtPath(NSFileManager *manager, NSString *path,
                                              NSError **error)
{
    return [manager contentsOfDirectoryAtPath:path error:error];
}

NSString *fileManagerDisplayNameAtPath(NSFileManager *manager, NSString *path)
{
    return [manager displayNameAtPath:path];
}

NSEnumerator *arrayObjectEnumerator(NSArray *array)
{
    return [array objectEnumerator];
}

NSString *enumeratorNextObject(NSEnumerator *enumerator)
{
    return [enumerator nextObject];
}

NSPasteboard *pasteboardGeneralPasteboard()
{
    return [NSPasteboard generalPasteboard];
}

qint64 pasteboardChangeCount(NSPasteboard *pasteboard)
{
    return [pasteboard changeCount];
}

NSString *errorLocalizedDescription(NSError *error)
{
    return [error localizedDescription];
}

NSCursor *cursorArrowCursor()
{
    return [NSCursor arrowCursor];
}

NSCursor *cursorResizeUpDownCursor()
{
    return [NSCursor resizeUpDownCursor];
}

NSCursor *cursorResizeLeftRightCursor()
{
    return [NSCursor resizeLeftRightCursor];
}

NSCursor *cursorOpenHandCursor()
{
    return [NSCursor openHandCursor];
}

NSCursor *cursorClosedHandCursor()
{
    return [NSCursor closedHandCursor];
}

void cursorSet(NSCursor *cursor)
{
    [cursor set];
}

void dispatchAsyncMain(void (*work)(void *), void *context)
{
    dispatch_async_f(dispatch_get_main_queue(), context, work);
}

void performOnMainThreadInDefaultMode(void (*work)(void *), void *context)
{
    TivraMainThreadWork *target = [[TivraMainThreadWork alloc] initWithWork:work context:context];
    // The run loop retains the target until it has performed.
    [target performSelectorOnMainThread:@selector(run)
                             withObject:nil
                          waitUntilDone:NO
                                  modes:[NSArray arrayWithObject:NSDefaultRunLoopMode]];
    [target release];
}

bool threadIsMainThread()
{
    return [NSThread isMainThread];
}

bool mainRunLoopInDefaultMode()
{
    NSString *mode = [[NSRunLoop mainRunLoop] currentMode];
    return mode == nil || [mode isEqualToString:NSDefaultRunLoopMode];
}

} // namespace cocoa
