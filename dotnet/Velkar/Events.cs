// Card events: waiting for a card or its removal, and the iteration of
// card-in, card-out, reader-gone and reader-back events with their times.
using System;
using System.Collections.Generic;
using System.Diagnostics;
using System.Globalization;
using System.Threading;

namespace Velkar
{
    /// <summary>The kinds of card event.</summary>
    public enum CardEventKind
    {
        /// <summary>A card came into the field (or was there when the
        /// iteration started).</summary>
        CardIn,
        /// <summary>The card left the field.</summary>
        CardOut,
        /// <summary>The reader stopped answering; Error says how.</summary>
        ReaderGone,
        /// <summary>The device opened again and the reader answers.</summary>
        ReaderBack,
    }

    /// <summary>One card event from Reader.Events: what the velkar tool's
    /// watch prints.</summary>
    public sealed class CardEvent
    {
        internal CardEvent(CardEventKind kind, uint? serial, long monotonicNanoseconds,
                           DateTime wallTime, VelkarException error)
        {
            Kind = kind;
            Serial = serial;
            MonotonicNanoseconds = monotonicNanoseconds;
            WallTime = wallTime;
            Error = error;
        }

        public CardEventKind Kind { get; private set; }

        /// <summary>The card's serial number for CardIn and CardOut, else null.</summary>
        public uint? Serial { get; private set; }

        /// <summary>When the event was seen, on the Stopwatch clock in
        /// nanoseconds: it only goes forward, and its zero is arbitrary.</summary>
        public long MonotonicNanoseconds { get; private set; }

        /// <summary>MonotonicNanoseconds as a TimeSpan (to its 100 ns ticks).</summary>
        public TimeSpan Monotonic
        {
            get { return TimeSpan.FromTicks(MonotonicNanoseconds / 100); }
        }

        /// <summary>The same moment on the wall clock, in UTC (DateTimeKind.Utc).</summary>
        public DateTime WallTime { get; private set; }

        /// <summary>WallTime as the velkar tool's watch prints it, ISO 8601 in
        /// UTC with milliseconds: "2026-12-25T13:04:05.123Z".</summary>
        public string IsoTime
        {
            get { return WallTime.ToString(IsoFormat, CultureInfo.InvariantCulture); }
        }

        /// <summary>For ReaderGone, the result of rf_card that showed the reader
        /// gone (Code tells how); else null.</summary>
        public VelkarException Error { get; private set; }

        public override string ToString()
        {
            return IsoTime + " " + Kind + (Serial.HasValue ? " " + Serial.Value.ToString("X8") : "") +
                   (Error != null ? " " + Error.Message : "");
        }

        // Every separator quoted, so no culture or calendar can change them.
        internal const string IsoFormat = "yyyy'-'MM'-'dd'T'HH':'mm':'ss'.'fff'Z'";
    }

    public sealed partial class Reader
    {
        // --- card events ---

        // How card events are polled, as the velkar tool polls them: one
        // rf_card a poll interval; a card is out after this many refusals in
        // a row (one refusal may be a damaged answer, not an empty field); a
        // reader that is gone is looked for again after FirstRetry, doubling
        // up to LongestRetry, so an unplugged adapter costs little while it
        // is away.
        public static readonly TimeSpan PollInterval = TimeSpan.FromMilliseconds(100);
        public const int MissesForRemoval = 2;
        public static readonly TimeSpan FirstRetry = TimeSpan.FromMilliseconds(250);
        public static readonly TimeSpan LongestRetry = TimeSpan.FromSeconds(4);

        /// <summary>Wait for a card: its serial number once rf_card (request
        /// mode all) takes one up, or null when none came within timeout (null
        /// or Timeout.InfiniteTimeSpan: wait as long as it takes;
        /// TimeSpan.Zero: look once). A card already in the field is returned
        /// at once. Polls every PollInterval, as the velkar tool's card --wait
        /// does; a refusal means no card yet. A reader that is gone (any
        /// result other than RF_OK or a refusal) throws that result's
        /// VelkarException, e.g. RF_NO_RESPONSE. Each poll takes the card up
        /// anew, so an authentication in force is lost.</summary>
        public uint? WaitForCard(TimeSpan? timeout = null)
        {
            long? deadline = Deadline(timeout);
            while (true)
            {
                uint serial;
                int code = PollCard(out serial);
                if (code == ResultCodes.Ok) return serial;
                if (code != ResultCodes.Fail) throw new VelkarException(code, "rf_card");
                if (!Pause(PollInterval, deadline)) return null;
            }
        }

        /// <summary>Wait for the field to be empty: true once MissesForRemoval
        /// (2) polls in a row found no card (a single refusal may be a damaged
        /// answer while the card is still there), also when there was no card
        /// to begin with; false when the card was still there after timeout
        /// (null: wait as long as it takes). A refusal at the end is confirmed
        /// by one more poll, so false always means that the last poll found a
        /// card, and the wait may end up to PollInterval late. Polls and
        /// throws as WaitForCard does.</summary>
        public bool WaitForRemoval(TimeSpan? timeout = null)
        {
            long? deadline = Deadline(timeout);
            int misses = 0;
            while (true)
            {
                uint serial;
                int code = PollCard(out serial);
                if (code == ResultCodes.Ok)
                {
                    misses = 0;
                }
                else if (code == ResultCodes.Fail)
                {
                    if (++misses >= MissesForRemoval) return true;
                }
                else
                {
                    throw new VelkarException(code, "rf_card");
                }
                if (!Pause(PollInterval, misses > 0 ? null : deadline)) return false;
            }
        }

        /// <summary>The card events, each with its time, as the velkar tool's
        /// watch gives them:
        /// CardIn (with the serial): rf_card (request mode all) took a card up
        /// where there was none, also a card already in the field when the
        /// iteration starts;
        /// CardOut (with the serial): MissesForRemoval (2) polls in a row were
        /// refused, or another card answered (its CardIn follows);
        /// ReaderGone (with the Error): rf_card gave a result other than RF_OK
        /// or a refusal (no answer, the line hung up); whatever card was there
        /// is no longer known to be, so no CardOut is given for it, and it
        /// comes in again after ReaderBack;
        /// ReaderBack: the device was opened again as it was first opened (see
        /// Reopen) and the reader answers a poll. Tries come after FirstRetry
        /// (0.25 s), then twice as long each time, up to LongestRetry (4 s)
        /// between tries.
        /// Polls every PollInterval. The iteration ends when it has waited
        /// timeout for the next event (null: never; the time the caller spends
        /// between events does not count) and when the Reader is closed (also
        /// from another thread). Break off the loop to stop earlier. Each poll
        /// takes the card up anew, so an authentication in force is lost;
        /// other calls on the Reader between events take their turn as usual.
        /// Throws ObjectDisposedException at once for a closed Reader.</summary>
        public IEnumerable<CardEvent> Events(TimeSpan? timeout = null)
        {
            if (closed) throw new ObjectDisposedException("Velkar.Reader", "the reader is closed");
            Deadline(timeout);  // a bad timeout is refused here, not at the first event
            return Watching(Infinite(timeout) ? null : timeout);
        }

        private IEnumerable<CardEvent> Watching(TimeSpan? timeout)
        {
            uint? present = null;  // the serial of the card in the field
            int misses = 0;
            bool connected;
            lock (sync) connected = handle >= 0;
            bool reopened = false;  // opened again, but not yet answering
            TimeSpan retry = FirstRetry;
            // The quiet time runs while the iteration waits, not while the
            // caller handles an event: it starts when the caller asks again.
            long quietSince = Stopwatch.GetTimestamp();
            var seen = new List<CardEvent>();
            while (!closed)
            {
                long? until = Until(quietSince, timeout);
                int code = ResultCodes.Ok;
                uint serial = 0;
                bool stop = false, retryLater = false;
                try
                {
                    if (!connected)
                    {
                        if (!Pause(retry, until) || closed)
                        {
                            stop = true;
                        }
                        else if (TryReopen() < 0)
                        {
                            retry = Longer(retry);
                            retryLater = true;
                        }
                        else
                        {
                            connected = reopened = true;
                        }
                    }
                    if (!stop && !retryLater) code = PollCard(out serial);
                }
                catch (ObjectDisposedException)
                {
                    if (!closed) throw;
                    stop = true;  // closed by another thread meanwhile
                }
                if (stop) yield break;
                if (retryLater) continue;

                long now = Stopwatch.GetTimestamp();
                DateTime wall = DateTime.UtcNow;
                long ns = Nanoseconds(now);
                seen.Clear();
                if (code != ResultCodes.Ok && code != ResultCodes.Fail)
                {
                    connected = false;
                    if (reopened)  // opened, but still no reader: not back yet
                    {
                        retry = Longer(retry);
                        continue;
                    }
                    present = null;
                    misses = 0;
                    seen.Add(new CardEvent(CardEventKind.ReaderGone, null, ns, wall,
                                           new VelkarException(code, "rf_card")));
                }
                else
                {
                    if (reopened)
                    {
                        reopened = false;
                        retry = FirstRetry;
                        seen.Add(new CardEvent(CardEventKind.ReaderBack, null, ns, wall, null));
                    }
                    if (code == ResultCodes.Ok)
                    {
                        misses = 0;
                        if (present.HasValue && present.Value != serial)
                        {
                            seen.Add(new CardEvent(CardEventKind.CardOut, present, ns, wall, null));
                            present = null;
                        }
                        if (!present.HasValue)
                        {
                            present = serial;
                            seen.Add(new CardEvent(CardEventKind.CardIn, serial, ns, wall, null));
                        }
                    }
                    else if (present.HasValue && ++misses >= MissesForRemoval)
                    {
                        seen.Add(new CardEvent(CardEventKind.CardOut, present, ns, wall, null));
                        present = null;
                        misses = 0;
                    }
                }
                foreach (CardEvent e in seen.ToArray()) yield return e;
                if (seen.Count > 0)
                {
                    quietSince = Stopwatch.GetTimestamp();
                    until = Until(quietSince, timeout);
                }
                if (connected && !Pause(PollInterval, until)) yield break;
            }
        }

        // One rf_card with request mode all: its result, and the serial.
        private int PollCard(out uint serial)
        {
            lock (sync) return NativeMethods.rf_card(Live(), RequestAll, out serial);
        }

        private static bool Infinite(TimeSpan? timeout)
        {
            return !timeout.HasValue || timeout.Value == Timeout.InfiniteTimeSpan;
        }

        // The Stopwatch reading at which a wait of timeout ends, or null for
        // no end.
        private static long? Deadline(TimeSpan? timeout)
        {
            if (Infinite(timeout)) return null;
            if (timeout.Value < TimeSpan.Zero)
                throw new ArgumentOutOfRangeException(
                    "timeout", timeout.Value,
                    "timeout must be zero or more, or null to wait as long as it takes");
            return Until(Stopwatch.GetTimestamp(), timeout);
        }

        private static long? Until(long from, TimeSpan? timeout)
        {
            if (!timeout.HasValue) return null;
            double ticks = timeout.Value.TotalSeconds * Stopwatch.Frequency;
            return ticks >= long.MaxValue - from ? (long?)null : from + (long)ticks;
        }

        private static long Nanoseconds(long timestamp)
        {
            long f = Stopwatch.Frequency;
            return timestamp / f * 1000000000L + timestamp % f * 1000000000L / f;
        }

        private static TimeSpan Longer(TimeSpan retry)
        {
            TimeSpan twice = TimeSpan.FromTicks(retry.Ticks * 2);
            return twice < LongestRetry ? twice : LongestRetry;
        }

        // Waits `length`, or until deadline (a Stopwatch reading, or null) if
        // that comes first, or until the Reader is closed. False when the
        // deadline had already passed, so the caller should stop.
        private bool Pause(TimeSpan length, long? deadline)
        {
            if (deadline.HasValue)
            {
                long left = deadline.Value - Stopwatch.GetTimestamp();
                if (left <= 0) return false;
                var rest = TimeSpan.FromSeconds((double)left / Stopwatch.Frequency);
                if (rest < length) length = rest;
            }
            closing.Wait(length);
            return true;
        }
    }
}
