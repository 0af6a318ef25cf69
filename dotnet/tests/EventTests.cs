// Card events with their times: waits, the iteration, a reader gone and back.
using System;
using System.Collections.Generic;
using System.Diagnostics;
using System.IO;
using System.Linq;
using System.Reflection;
using System.Globalization;
using System.Runtime.InteropServices;
using System.Text.RegularExpressions;
using System.Threading;
using Velkar;

internal static partial class ReaderTests
{
    // --- card events ---

    // Seconds after which a wait that should have ended counts as hung: the
    // times asserted are lower bounds that a signal sent late guarantees,
    // and this generous upper bound against a hang.
    private static readonly TimeSpan Hang = TimeSpan.FromSeconds(20);

    // Runs body on a thread `seconds` from now; the returned thread is joined
    // by the caller.
    private static Thread Later(double seconds, Action body)
    {
        var t = new Thread(() =>
        {
            Thread.Sleep(TimeSpan.FromSeconds(seconds));
            body();
        });
        t.Start();
        return t;
    }

    // call() gives expected after at least `atLeast` seconds, and does not hang.
    private static void Waits<T>(T expected, double atLeast, Func<T> call, string what)
    {
        var clock = Stopwatch.StartNew();
        T got = call();
        clock.Stop();
        Equal(expected, got, what);
        True(clock.Elapsed >= TimeSpan.FromSeconds(atLeast),
             what + ": returned after " + clock.Elapsed + ", before " + atLeast + " s");
        True(clock.Elapsed < Hang, what + ": took " + clock.Elapsed);
    }

    // The next event, within Hang; its wall time between the readings taken
    // just before asking (or `seenFrom`, for an event seen by the same poll
    // as the one before it) and just after it came.
    private static CardEvent Next(IEnumerator<CardEvent> events, CardEventKind kind, uint? serial,
                                  string what, DateTime? seenFrom = null)
    {
        DateTime before = seenFrom ?? DateTime.UtcNow;
        var clock = Stopwatch.StartNew();
        True(events.MoveNext(), what + ": the iteration ended");
        DateTime after = DateTime.UtcNow;
        True(clock.Elapsed < Hang, what + ": took " + clock.Elapsed);
        CardEvent e = events.Current;
        Equal(kind, e.Kind, what + ": kind");
        Equal(serial, e.Serial, what + ": serial");
        Equal(DateTimeKind.Utc, e.WallTime.Kind, what + ": a UTC time");
        True(before <= e.WallTime && e.WallTime <= after,
             what + ": " + e.WallTime.ToString("o") + " not between " + before.ToString("o") +
             " and " + after.ToString("o"));
        True(Regex.IsMatch(e.IsoTime, @"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$"),
             what + ": ISO 8601 form: " + e.IsoTime);
        DateTime parsed = DateTime.ParseExact(e.IsoTime, "yyyy-MM-dd'T'HH:mm:ss.fff'Z'",
                                              CultureInfo.InvariantCulture,
                                              DateTimeStyles.AdjustToUniversal |
                                                  DateTimeStyles.AssumeUniversal);
        Equal(e.WallTime.Ticks / TimeSpan.TicksPerMillisecond,
              parsed.Ticks / TimeSpan.TicksPerMillisecond, what + ": the text is the wall time");
        Equal(kind == CardEventKind.ReaderGone, e.Error != null, what + ": an error only when gone");
        Equal(e.MonotonicNanoseconds / 100, e.Monotonic.Ticks, what + ": the two monotonic forms");
        return e;
    }

    private static void WaitForCardAndForRemoval()
    {
        using (var r = Open())
        {
            // A card in the field is returned at once, even with no time to
            // wait, also a halted one: the polls ask for every card.
            Equal((uint?)FreshSerial, r.WaitForCard(TimeSpan.Zero), "a card in the field");
            r.Halt();
            Equal((uint?)FreshSerial, r.WaitForCard(TimeSpan.Zero), "a halted card");
            Waits(false, 0.5, () => r.WaitForRemoval(TimeSpan.FromSeconds(0.5)), "the card stays");
            Signal("USR2");
            try
            {
                Equal(true, r.WaitForRemoval(Hang), "the card was taken out");
                Equal(true, r.WaitForRemoval(TimeSpan.Zero), "an empty field, confirmed");
                Waits((uint?)null, 0.5, () => r.WaitForCard(TimeSpan.FromSeconds(0.5)),
                      "no card: the wait times out");
                Equal((uint?)null, r.WaitForCard(TimeSpan.Zero), "no card, looked once");
                // The card comes back a second from now: the wait polls until then.
                var clock = Stopwatch.StartNew();
                Thread back = Later(1.0, () => Signal("USR1"));
                uint? got = r.WaitForCard(Hang);
                back.Join();
                Equal((uint?)FreshSerial, got, "the card put back");
                True(clock.Elapsed >= TimeSpan.FromSeconds(1.0), "not before it was put back");
            }
            finally
            {
                Signal("USR1");
            }
            Throws<ArgumentOutOfRangeException>(() => r.WaitForCard(TimeSpan.FromSeconds(-1)),
                                                "a negative timeout");
            Throws<ArgumentOutOfRangeException>(() => r.Events(TimeSpan.FromMilliseconds(-5)),
                                                "a negative quiet time, refused at once");
        }
        var closed = Open();
        closed.Dispose();
        Throws<ObjectDisposedException>(() => closed.WaitForCard(TimeSpan.Zero), "closed: wait");
        Throws<ObjectDisposedException>(() => closed.Events(), "closed: events, at once");
    }

    private static void EventsCarryTheSerialAndTheirTime()
    {
        using (var r = Open())
        using (IEnumerator<CardEvent> events = r.Events(Hang).GetEnumerator())
        {
            try
            {
                CardEvent first = Next(events, CardEventKind.CardIn, FreshSerial,
                                       "the card in the field at the start");
                Signal("USR2");
                CardEvent gone = Next(events, CardEventKind.CardOut, FreshSerial, "taken out");
                Signal("USR1");
                CardEvent back = Next(events, CardEventKind.CardIn, FreshSerial, "put back");
                True(first.MonotonicNanoseconds < gone.MonotonicNanoseconds &&
                         gone.MonotonicNanoseconds < back.MonotonicNanoseconds,
                     "monotonic times go up: " + first.MonotonicNanoseconds + ", " +
                         gone.MonotonicNanoseconds + ", " + back.MonotonicNanoseconds);
                True(first.WallTime <= gone.WallTime && gone.WallTime <= back.WallTime,
                     "wall times in order");
            }
            finally
            {
                Signal("USR1");
            }
        }
    }

    private static void EventsEndAfterTheQuietTimeAndOnClose()
    {
        using (var r = Open())
        {
            // The card is there at once; then nothing happens for a second.
            var clock = Stopwatch.StartNew();
            var all = r.Events(TimeSpan.FromSeconds(1)).ToList();
            clock.Stop();
            Equal(1, all.Count, "one event, then the quiet time ends the iteration");
            Equal(CardEventKind.CardIn, all[0].Kind, "the card in the field");
            True(clock.Elapsed >= TimeSpan.FromSeconds(1.0) && clock.Elapsed < Hang,
                 "ended after " + clock.Elapsed);
            // Closing from another thread ends an iteration with no end of its own.
            clock.Restart();
            Thread closer = Later(1.0, r.Close);
            var events = r.Events().ToList();
            closer.Join();
            Equal(1, events.Count, "the card, then the close ends it");
            True(clock.Elapsed >= TimeSpan.FromSeconds(1.0) && clock.Elapsed < Hang,
                 "ended by the close after " + clock.Elapsed);
        }
    }

    private static void AReaderThatGoesSilentIsGoneThenBack()
    {
        // rf_open_device reopens the terminal whether the reader answers or
        // not, so a stopped simulator is a reader that stopped answering.
        using (var r = Open())
        using (IEnumerator<CardEvent> events = r.Events(Hang).GetEnumerator())
        {
            try
            {
                Next(events, CardEventKind.CardIn, FreshSerial, "the card");
                Signal("STOP");
                CardEvent gone = Next(events, CardEventKind.ReaderGone, null, "silent");
                Equal(ResultCodes.NoResponse, gone.Error.Code, "gone: how");
                Equal("rf_card", gone.Error.Function, "gone: which call");
                Signal("CONT");
                CardEvent back = Next(events, CardEventKind.ReaderBack, null, "answering again");
                // A card that was there is not known to have stayed: it comes
                // in again, seen by the poll that found the reader back.
                CardEvent card = Next(events, CardEventKind.CardIn, FreshSerial, "the card again",
                                      back.WallTime);
                True(gone.MonotonicNanoseconds < back.MonotonicNanoseconds &&
                         back.MonotonicNanoseconds <= card.MonotonicNanoseconds,
                     "monotonic times in order");
                True(r.Handle >= 0, "the reader has a handle again");
            }
            finally
            {
                Signal("CONT");
            }
        }
    }
}
