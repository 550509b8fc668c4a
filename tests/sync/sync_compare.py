#!/usr/bin/python3
"""Content comparison of an account's Outlook folders with its groupware group.

Reads both sides without the engine's code: the Outlook stand-in's SQLite
store with sqlite3, and the JSON file of gwserver's "dump" admin verb. Each
side's items are turned into one common form per kind, so that the same
item reads the same on both sides; the rules below say what is rounded or
dropped on the way and why.

  sync_compare.py snapshot ACCOUNT.json DUMP.json
      prints {"outlook": {...}, "server": {...}}: per kind and folder path the
      sorted list of normalised items (canonical JSON, sorted keys).
  sync_compare.py compare ACCOUNT.json DUMP.json
      exit 0 when both sides hold the same items (per kind and folder path the
      same multiset) and no item is half-written; else prints the differences
      and exits 1.
  sync_compare.py diff SNAPSHOT_A SNAPSHOT_B
      exit 0 when two snapshots are equal; else prints the differences, exit 1.
Exit 2: bad input (missing or malformed file, unknown group).

ACCOUNT.json: {"store": PATH, "folders": {"calendar": ENTRYID, "tasks": ...,
"notes": ..., "journal": ..., "contacts": ...}, "group": "G1",
"timezonediff": 0.0, "otherclient": [server ids]}. "otherclient" (optional)
names the server items another client made (admin lines, data file): they
are never closed by a closing info command, which is no fault for them.
"""

import base64
import binascii
import datetime
import json
import math
import sqlite3
import sys

# TDateTime 0 is 1899-12-30, Julian day number 2415019.
JDN_OF_TDATETIME_0 = 2415019
NO_DATE = 949998.0  # Outlook's "none", 4501-01-01

# The account's folder kinds: ACCOUNT.json key, server default folder name,
# the Outlook item class that belongs there.
KINDS = {
    "calendar": ("Events", (26,)),
    "tasks": ("Tasks", (48,)),
    "notes": ("Notes", (44,)),
    "journal": ("Journal", (42,)),
    "contacts": ("Contacts", (40, 69)),
}
# Outlook class -> kind of item in the common form.
ITEM_KIND = {26: "event", 48: "task", 44: "note", 42: "journal", 40: "contact", 69: "distlist"}
EVENT_CLASS_KIND = {"E": "event", "T": "task", "N": "note", "J": "journal"}
KIND_FOLDER = {"event": "Events", "task": "Tasks", "note": "Notes", "journal": "Journal",
               "contact": "Contacts", "distlist": "Contacts"}

PHONES = [("A", "HomeTelephoneNumber"), ("B", "Home2TelephoneNumber"), ("C", "AssistantTelephoneNumber"),
          ("D", "BusinessTelephoneNumber"), ("E", "Business2TelephoneNumber"), ("F", "HomeFaxNumber"),
          ("G", "BusinessFaxNumber"), ("H", "CallbackTelephoneNumber"), ("I", "CompanyMainTelephoneNumber"),
          ("J", "CarTelephoneNumber"), ("K", "ISDNNumber"), ("L", "MobileTelephoneNumber"),
          ("M", "OtherTelephoneNumber"), ("N", "OtherFaxNumber"), ("O", "PagerNumber"),
          ("P", "PrimaryTelephoneNumber"), ("Q", "RadioTelephoneNumber"), ("R", "TelexNumber"),
          ("S", "TTYTDDTelephoneNumber")]
PHONE_LETTERS = {l for l, _ in PHONES}

# Contact text fields: server field -> Outlook property.
CONTACT_TEXT = [("ItmDescription", "Body"), ("ItmCategory", "Categories"), ("ItmAssistantName", "AssistantName"),
                ("ItmCompany", "CompanyName"), ("ItmDepartment", "Department"), ("ItmClassifyAs", "FileAs"),
                ("ItmFirstName", "FirstName"), ("ItmInternetFreeBusy", "InternetFreeBusyAddress"),
                ("ItmJobTitle", "JobTitle"), ("ItmSurname", "LastName"), ("ItmManagerName", "ManagerName"),
                ("ItmMiddleName", "MiddleName"), ("ItmNickName", "NickName"),
                ("ItmOfficeLocation", "OfficeLocation"), ("ItmProfession", "Profession"),
                ("ItmSpouse", "Spouse"), ("ItmSuffix", "Suffix"), ("ItmTitle", "Title")]
ADDRESS_PARTS = ["Street", "City", "Country", "PostalCode", "State"]
LOCATION_PART_FIELD = {"Street": "LctStreet", "City": "LctCity", "Country": "LctCountry",
                       "PostalCode": "LctZIP", "State": "LctState"}
BLOCKS = [("H", "Home", "WebPage", 1), ("B", "Business", "BusinessHomePage", 2), ("O", "Other", None, 3)]


class BadInput(Exception):
    pass


# ---- small helpers --------------------------------------------------------------------------------

def to_int(text):
    """The server's integer reading: an optional sign and the leading digits, 0 when none."""
    text = (text or "").strip()
    sign = 1
    if text[:1] in "+-" and text:
        sign = -1 if text[0] == "-" else 1
        text = text[1:]
    digits = ""
    for ch in text:
        if not ch.isdigit():
            break
        digits += ch
    return sign * int(digits) if digits else 0


def hex_value(text):
    try:
        return int((text or "").strip(), 16)
    except ValueError:
        return 0


def day_of(value):
    """Whole-day TDateTime serial of a date-time (truncation, as the format takes dates)."""
    return int(value) if value >= 0 else -int(-value)


def jdn_of(value):
    """The Julian day number the format sends for a date-time; 0 for 0."""
    if value == 0:
        return 0
    return day_of(value) + JDN_OF_TDATETIME_0


def optional_jdn(value):
    """A date Outlook may leave as 4501-01-01 (none): 0 then, else its day number."""
    if value is None or abs(value - NO_DATE) < 1e-6:
        return 0
    return jdn_of(value)


def date_text(jdn):
    if jdn == 0:
        return "none"
    return datetime.date.fromordinal(jdn - 1721425).isoformat()


def minutes_text(total):
    """A moment as minutes since 1899-12-30 00:00, as readable text."""
    days, minutes = divmod(total, 1440)
    d = datetime.date(1899, 12, 30) + datetime.timedelta(days=days)
    return "%s %02d:%02d" % (d.isoformat(), minutes // 60, minutes % 60)


def format_minutes(value):
    """Minutes of a date-time rounded to the whole minute: the format's time resolution."""
    return int(round(value * 1440.0 + 1e-7)) if value >= 0 else -int(round(-value * 1440.0))


def ansi(text):
    """A server text the format carries in the 8-bit code page (phones, task owner).
    The dump writes a text that is not UTF-8 byte by byte (Latin-1); such a
    text is read back as the code page's characters."""
    if any(0x80 <= ord(c) <= 0xFF for c in text) and all(ord(c) <= 0xFF for c in text):
        try:
            return text.encode("latin-1").decode("cp1252")
        except UnicodeError:
            return text
    return text


def bare_address(text):
    """The bare address of an e-mail text: the part between the last "<" and the
    first ">" after it when the text holds "<", trimmed, without a trailing
    "."; at most 255 characters. Both item writers reduce addresses this way
    before they store them, so a display name around an address is not kept."""
    text = (text or "")[:255]
    if "<" in text:
        text = text[text.rfind("<") + 1:]
        if ">" in text:
            text = text[:text.find(">")]
    text = text.strip()
    if text.endswith("."):
        text = text[:-1]
    return text


def fields_map(pairs):
    """Server fields [[name, value], ...] by lower-case name (the server reads
    names without regard to case; the first spelling set keeps the value)."""
    out = {}
    for name, value in pairs:
        out[name.lower()] = value
    return out


class F:
    """Lookup of one server record's fields by name, letter case ignored."""

    def __init__(self, pairs):
        self.map = fields_map(pairs)

    def __call__(self, name, default=""):
        return self.map.get(name.lower(), default)

    def has(self, name):
        return name.lower() in self.map


# ---- recurrence dates -------------------------------------------------------------------------------

def _weekday_bit(day):
    # TDateTime day 0 (1899-12-30) was a Saturday (bit 64); Sunday is bit 1.
    return 1 << ((day + 6) % 7)


def _date(day):
    return datetime.date(1899, 12, 30) + datetime.timedelta(days=day)


def _serial(d):
    return (d - datetime.date(1899, 12, 30)).days


def _last_of_month(y, m):
    nxt = datetime.date(y + (m == 12), (m % 12) + 1, 1)
    return (nxt - datetime.timedelta(days=1)).day


def _nth_in_month(y, m, mask, instance):
    days = [_serial(datetime.date(y, m, k)) for k in range(1, _last_of_month(y, m) + 1)]
    hits = [s for s in days if _weekday_bit(s) & mask]
    if not hits:
        return None
    if instance >= 5:
        return hits[-1]
    return hits[instance - 1] if instance - 1 < len(hits) else None


def series_dates(rule, limit_count=None, until=None, max_days=366 * 120):
    """Dates of a pattern (the stand-in's model: weeks start on Sunday; a day of
    month past the month's end is its last day; instance 5 is the last). Used
    only to tell a series' last date and count when one side names only one of
    them."""
    t, interval = rule["type"], max(1, rule.get("interval", 1))
    start = rule["start"]
    s = _date(start)
    out = []
    if t == 0:
        day = start
        while len(out) < (limit_count or 10 ** 9) and (until is None or day <= until) and day - start <= max_days:
            out.append(day)
            day += interval
        return out
    if t == 1:
        week0 = start - (start + 6) % 7  # the Sunday of the start's week
        day = start
        while (limit_count is None or len(out) < limit_count) and (until is None or day <= until) \
                and day - start <= max_days:
            week = (day - (day + 6) % 7 - week0) // 7
            if week % interval == 0 and _weekday_bit(day) & rule.get("mask", 0):
                out.append(day)
            day += 1
        return out
    # Month based.
    months = 0
    while (limit_count is None or len(out) < limit_count) and months <= max_days // 28:
        y, m = s.year + (s.month - 1 + months) // 12, (s.month - 1 + months) % 12 + 1
        months += 1
        if t in (2, 3) and (months - 1) % interval != 0:
            continue
        if t in (5, 6):
            if m != rule.get("month", 0) or (y - s.year) % interval != 0:
                continue
        if t in (2, 5):
            day = _serial(datetime.date(y, m, min(rule.get("day", 1), _last_of_month(y, m))))
        else:
            day = _nth_in_month(y, m, rule.get("mask", 0), rule.get("instance", 1))
        if day is None or day < start:
            continue
        if until is not None and day > until:
            break
        out.append(day)
    return out


def series_end(rule, end_kind, end_day, count):
    """(last date as JDN, count) of an ended series; (0, 0) for one without end.
    The format sends both the end date and the count of a series that ends;
    Outlook keeps only one of them and derives the other."""
    if end_kind == "none":
        return 0, 0
    try:
        if end_kind == "count":
            dates = series_dates(rule, limit_count=count)
            return (dates[-1] + JDN_OF_TDATETIME_0 if dates else 0), count
        dates = series_dates(rule, until=end_day)
        return end_day + JDN_OF_TDATETIME_0, len(dates)
    except (ValueError, OverflowError):
        return (end_day + JDN_OF_TDATETIME_0 if end_kind == "date" else 0), count


def rule_fields(rule):
    """The seven pattern values the format sends for an Outlook pattern (type
    by type; a field the type does not use is 0)."""
    t = rule["type"]
    out = {"RcrDayRepetition": 0, "RcrDayOfWeekNumber": 0, "RcrWeekRepetition": 0, "RcrWeekOfMonthNumber": 0,
           "RcrMonthRepetition": 0, "RcrMonthOfYearNumber": 0, "RcrYearRepetition": 0}
    if t == 0:
        out["RcrDayRepetition"] = rule["interval"]
    elif t == 1:
        out["RcrDayOfWeekNumber"], out["RcrWeekRepetition"] = rule["mask"], rule["interval"]
    elif t == 2:
        out["RcrDayRepetition"], out["RcrMonthRepetition"] = rule["day"], rule["interval"]
    elif t == 3:
        out["RcrDayOfWeekNumber"], out["RcrWeekOfMonthNumber"] = rule["mask"], rule["instance"]
        out["RcrMonthRepetition"] = rule["interval"]
    elif t == 5:
        out["RcrYearRepetition"] = 1
    elif t == 6:
        out["RcrDayOfWeekNumber"], out["RcrWeekOfMonthNumber"] = rule["mask"], rule["instance"]
        out["RcrMonthOfYearNumber"], out["RcrYearRepetition"] = rule["month"], 1
    return out


def server_rule(fields, start_day):
    """The Outlook pattern the server's recurrence record gives (first matching
    rule wins; a yearly pattern takes its day and month from the start date)."""
    dr, dow, wr = to_int(fields("RcrDayRepetition")), to_int(fields("RcrDayOfWeekNumber")), \
        to_int(fields("RcrWeekRepetition"))
    wom, mr, moy = to_int(fields("RcrWeekOfMonthNumber")), to_int(fields("RcrMonthRepetition")), \
        to_int(fields("RcrMonthOfYearNumber"))
    yr = to_int(fields("RcrYearRepetition"))
    s = _date(start_day) if start_day > 0 else datetime.date(1899, 12, 30)
    rule = {"start": start_day, "interval": 1, "mask": 0, "day": 0, "month": 0, "instance": 0}
    if wr > 0:
        rule.update(type=1, mask=dow, interval=wr)
    elif yr > 0 and dow == 0:
        rule.update(type=5, day=s.day, month=s.month)
    elif yr > 0:
        rule.update(type=6, instance=wom, mask=dow, month=moy)
    elif (moy > 0 or mr > 0) and dr > 0:
        rule.update(type=2, interval=mr, day=dr)
    elif moy > 0 or mr > 0:
        rule.update(type=3, interval=mr, mask=dow, instance=wom)
    elif dr > 0:
        rule.update(type=0, interval=dr)
    else:
        # Outlook keeps the pattern it derives from the start (weekly on its weekday).
        rule.update(type=1, mask=_weekday_bit(start_day))
    return rule


def recurrence_form(rule, end_jdn, count):
    out = rule_fields(rule)
    out["type"] = {0: "daily", 1: "weekly", 2: "monthly", 3: "monthnth", 5: "yearly", 6: "yearnth"}.get(
        rule["type"], str(rule["type"]))
    out["end"] = date_text(end_jdn) if end_jdn else "none"
    out["count"] = count
    return out


# ---- Outlook side -------------------------------------------------------------------------------------

KIND_TEXT, KIND_INT, KIND_BOOL, KIND_DATE, KIND_DOUBLE, KIND_BYTES = range(6)


def decode_value(kind, value):
    if kind == KIND_TEXT:
        return value.decode("utf-8", "replace") if isinstance(value, bytes) else (value or "")
    if kind == KIND_BYTES:
        return bytes(value) if value is not None else b""
    if kind in (KIND_INT,):
        return int(value or 0)
    if kind == KIND_BOOL:
        return bool(value)
    return float(value or 0)


def decode_props(blob):
    """The stand-in's encoded property map: per property a kind digit, then the
    name and the value each as decimal length, ":" and the bytes."""
    if isinstance(blob, str):
        blob = blob.encode("utf-8")
    props, pos = {}, 0

    def take():
        nonlocal pos
        colon = blob.index(b":", pos)
        n = int(blob[pos:colon])
        s = blob[colon + 1:colon + 1 + n]
        pos = colon + 1 + n
        return s

    while pos < len(blob):
        kind = blob[pos] - ord("0")
        pos += 1
        name, value = take().decode("utf-8"), take()
        if kind == KIND_TEXT:
            props[name.lower()] = value.decode("utf-8", "replace")
        elif kind == KIND_BYTES:
            props[name.lower()] = value
        elif kind == KIND_BOOL:
            props[name.lower()] = float(value) != 0
        elif kind == KIND_INT:
            props[name.lower()] = int(float(value))
        else:
            props[name.lower()] = float(value)
    return props


class OutlookItem:
    def __init__(self, number, folder, cls, props):
        self.number, self.folder, self.cls, self.props = number, folder, cls, props
        self.recipients, self.attachments, self.members, self.exceptions = [], [], [], []
        self.rule = None

    def p(self, name, default=None):
        return self.props.get(name.lower(), default)

    def text(self, name):
        v = self.p(name, "")
        return v if isinstance(v, str) else str(v)


class OutlookStore:
    def __init__(self, path):
        try:
            self.db = sqlite3.connect("file:%s?mode=ro" % path, uri=True)
            self.db.execute("SELECT count(*) FROM items").fetchone()
        except sqlite3.Error as e:
            raise BadInput("cannot read the store %s: %s" % (path, e))

    def folder_tree(self, number, path):
        """(folder number, path) of the folder and every folder below it."""
        out = [(number, path)]
        for child, name in self.db.execute("SELECT number, name FROM folders WHERE parent=? ORDER BY number",
                                           (number,)):
            out += self.folder_tree(child, path + "\\" + name)
        return out

    def items(self, folder):
        rows = self.db.execute("SELECT number, class FROM items WHERE folder=? ORDER BY number", (folder,)).fetchall()
        return [self.load(n, folder, c) for n, c in rows]

    def load(self, number, folder, cls):
        props = {}
        for name, kind, value in self.db.execute("SELECT name, kind, value FROM props WHERE item=?", (number,)):
            props[name.lower()] = decode_value(kind, value)
        it = OutlookItem(number, folder, cls, props)
        it.recipients = [dict(name=n, address=a, type=t, response=r) for n, a, t, r in self.db.execute(
            "SELECT name, address, type, response FROM recipients WHERE item=? ORDER BY position", (number,))]
        for row in self.db.execute(
                "SELECT type, display_name, path_name, data, embedded_class, embedded_entry_id FROM attachments"
                " WHERE item=? ORDER BY position", (number,)):
            t, disp, path, data, ecls, eid = row
            it.attachments.append(dict(type=t, display=disp, path=path, data=bytes(data or b""), eclass=ecls,
                                       eid=eid))
        row = self.db.execute("SELECT type, interval, day_of_week_mask, day_of_month, month_of_year, instance,"
                              " start_date, end_kind, end_date, occurrences FROM recurrence WHERE item=?",
                              (number,)).fetchone()
        if row:
            it.rule = dict(type=row[0], interval=row[1], mask=row[2], day=row[3], month=row[4], instance=row[5],
                           start=row[6], end_kind={0: "none", 1: "date", 2: "count"}.get(row[7], "none"),
                           end_date=row[8], occurrences=row[9])
        for od, deleted, blob in self.db.execute(
                "SELECT original_date, deleted, props FROM exceptions WHERE item=? ORDER BY original_date", (number,)):
            it.exceptions.append(dict(original=od, deleted=bool(deleted), props=decode_props(blob or b"")))
        it.members = [dict(name=n, address=a) for n, a in self.db.execute(
            "SELECT name, address FROM members WHERE item=? ORDER BY position", (number,))]
        return it


def entry_number(entry_id):
    """The folder or item number: the last 8 hex digits of an entry ID."""
    if not isinstance(entry_id, str) or len(entry_id) < 8:
        raise BadInput("bad entry ID %r" % (entry_id,))
    try:
        return int(entry_id[-8:], 16)
    except ValueError:
        raise BadInput("bad entry ID %r" % (entry_id,))


def outlook_moments(it, tzd, shift):
    """(start, end) in minutes since 1899-12-30 in the server's zone, as the
    format sends them: the end is start + Duration (whole minutes); both are
    moved by TimeZoneDiff when `shift`, then rounded to the minute."""
    start = it.p("Start", NO_DATE)
    end = it.p("End", NO_DATE)
    duration = int(round((end - start) * 1440.0))
    end = start + duration / 1440.0
    if shift:
        start, end = start - tzd, end - tzd
    return format_minutes(start), format_minutes(end)


def outlook_attachments(it):
    """File attachments by display name and bytes; links by display name and
    target; embedded items by display name only (the reference the format
    sends for one names the item's server copy, which only the engine's index
    knows). The file name's uniqueness stamp and the sending time are not
    part of the item."""
    out = []
    for a in it.attachments:
        if a["type"] == 1:
            out.append({"type": "F", "desc": a["display"], "data": base64.b64encode(a["data"]).decode()})
        elif a["type"] == 4:
            out.append({"type": "U", "desc": a["display"], "data": a["path"]})
        elif a["type"] in (5, 6):
            out.append({"type": "I", "desc": a["display"]})
        else:
            out.append({"type": "", "desc": a["display"]})
    return sorted(out, key=canon)


def outlook_reminder_event(props):
    if not props.get("reminderset", False):
        return None
    return int(props.get("reminderminutesbeforestart", 15))


def outlook_event(it, tzd, occurrence_props=None):
    """An appointment (or, with occurrence_props, one changed occurrence: the
    master's values overlaid with the occurrence's own)."""
    props = dict(it.props)
    if occurrence_props is not None:
        props.update(occurrence_props)
    view = OutlookItem(it.number, it.folder, it.cls, props)
    allday = bool(props.get("alldayevent", False))
    if allday:
        # An all-day event travels as its dates, unshifted and without times.
        start, end = jdn_of(view.p("Start", NO_DATE)), jdn_of(view.p("End", NO_DATE))
        when = {"allday": True, "start": date_text(start), "end": date_text(end)}
    else:
        s, e = outlook_moments(view, tzd, True)
        when = {"allday": False, "start": minutes_text(s), "end": minutes_text(e)}
    busy = {0: "F", 1: "T", 3: "O"}.get(int(props.get("busystatus", 2)), "S")
    out = {
        "title": view.text("Subject"),
        "note": view.text("Body"),
        "location": view.text("Location"),
        "busy": busy,
        "colour": int(props.get("0x80210003", 0) or 0) & 0xFFFFFFFF,
        "importance": int(props.get("importance", 1)),
        "reminder": outlook_reminder_event(props),
    }
    out.update(when)
    if occurrence_props is not None:
        # A changed occurrence keeps the series' categories, sensitivity and
        # organizer in Outlook, and its attendees and attachments are the
        # series' (Outlook keeps none per occurrence): those go with the master.
        return out
    out["categories"] = view.text("Categories")
    out["private"] = int(props.get("sensitivity", 0)) != 0
    out["organizer"] = view.text("Organizer")
    attendees = []
    if int(props.get("meetingstatus", 0)) != 0:
        for r in it.recipients:
            # The answer (response) is not compared: Outlook keeps a
            # recipient's answer read-only, so the server's answers cannot be
            # written into Outlook and the two sides need not agree on it.
            attendees.append({"email": r["address"],
                              "role": {0: "G", 1: "Q", 2: "T", 3: "S"}.get(r["type"], "")})
    out["attendees"] = sorted(attendees, key=canon)
    out["attachments"] = outlook_attachments(it)
    out["recurrence"] = outlook_recurrence(it, tzd) if it.rule else None
    return out


def outlook_recurrence(it, tzd):
    rule = it.rule
    end_kind = rule["end_kind"]
    end_jdn, count = series_end(rule, end_kind, rule["end_date"], rule["occurrences"])
    form = recurrence_form(rule, end_jdn, count)
    exceptions = []
    for e in it.exceptions:
        ex = {"date": date_text(jdn_of(e["original"])), "deleted": e["deleted"]}
        if not e["deleted"]:
            ex["event"] = outlook_event(it, tzd, e["props"])
        exceptions.append(ex)
    form["exceptions"] = sorted(exceptions, key=canon)
    return form


def outlook_task(it):
    props = it.props
    status = int(props.get("status", 0))
    done = status == 2 or bool(props.get("complete", False))
    letter = "D" if done else {0: "S", 1: "N", 3: "B", 4: "L"}.get(status, "")
    due = optional_jdn(it.p("DueDate", NO_DATE))
    reminder = None
    if props.get("reminderset", False):
        # The lead time is the due date less the reminder time, 0 when negative
        # or when there is no due date; it travels as days, hours and minutes,
        # so seconds are dropped.
        due_value = it.p("DueDate", NO_DATE)
        due_value = 0.0 if abs(due_value - NO_DATE) < 1e-6 else due_value
        lead = due_value - it.p("ReminderTime", NO_DATE)
        reminder = int(math.floor(lead * 1440.0 + 1e-6)) if lead > 0 else 0
    return {
        "title": it.text("Subject"),
        "note": it.text("Body"),
        "categories": it.text("Categories"),
        "private": int(props.get("sensitivity", 0)) != 0,
        "status": letter,
        "importance": int(props.get("importance", 1)),
        "percent": int(props.get("percentcomplete", 0)),
        "due": date_text(due),
        "startdate": date_text(optional_jdn(it.p("StartDate", NO_DATE))),
        "reminder": reminder,
        # The owner travels in the 8-bit code page, cut to 255 characters.
        "owner": it.text("Owner")[:255],
        # A completed task's recurrence is not sent.
        "recurrence": (recurrence_form(it.rule, *series_end(it.rule, it.rule["end_kind"], it.rule["end_date"],
                                                              it.rule["occurrences"]))
                       if it.rule and not done else None),
        "attachments": outlook_attachments(it),
    }


def outlook_journal(it, tzd):
    s, e = outlook_moments(it, tzd, True)
    return {
        "title": it.text("Subject"),
        "note": it.text("Body"),
        "categories": it.text("Categories"),
        "type": it.p("Type", "Phone call") if isinstance(it.p("Type", "Phone call"), str) else "",
        "companies": it.text("Companies"),
        "private": int(it.p("Sensitivity", 0)) != 0,
        "importance": int(it.p("Importance", 1)),
        "start": minutes_text(s),
        "end": minutes_text(e),
        "attachments": outlook_attachments(it),
    }


def outlook_note(it):
    return {
        "categories": it.text("Categories"),
        "text": it.text("Body"),
        "colour": int(it.p("Color", 3)),
    }


def cert_der_from_blob(hex_text):
    """DER bytes of the certificate blob's tag-3 record ("" when none)."""
    hex_text = "".join(hex_text.split())
    try:
        blob = binascii.unhexlify(hex_text[:len(hex_text) // 2 * 2])
    except binascii.Error:
        return "<bad blob>"
    pos = 0
    while len(blob) - pos >= 4:
        tag = blob[pos] | (blob[pos + 1] << 8)
        length = blob[pos + 2] | (blob[pos + 3] << 8)
        if length < 4:
            return ""
        if tag == 3:
            return blob[pos + 4:pos + length].hex().upper()
        pos += length
        if pos >= len(blob):
            return ""
    return ""


def outlook_contact(it):
    out = {"private": int(it.p("Sensitivity", 0)) != 0,
           "gender": int(it.p("Gender", 0)),
           "anniversary": date_text(optional_jdn(it.p("Anniversary", NO_DATE))),
           "birthday": date_text(optional_jdn(it.p("Birthday", NO_DATE)))}
    for _, prop in CONTACT_TEXT:
        out[prop] = it.text(prop)
    out["emails"] = [bare_address(it.text("Email%dAddress" % n)) for n in (1, 2, 3)]
    selected = int(it.p("SelectedMailingAddress", 0))
    blocks = {}
    for letter, prefix, web, number in BLOCKS:
        block = {part: it.text(prefix + "Address" + part) for part in ADDRESS_PARTS}
        if web:
            block["web"] = it.text(web)
        blocks[letter] = block
    out["locations"] = blocks
    out["selected"] = selected if selected in (1, 2, 3) else 0
    out["phones"] = {letter: it.text(prop) for letter, prop in PHONES if it.text(prop)}
    cert = it.p("UserCertificate", "")
    out["certificate"] = cert_der_from_blob(cert) if isinstance(cert, str) and cert else ""
    out["attachments"] = outlook_attachments(it)
    return out


def outlook_distlist(it):
    members = []
    for m in it.members:
        address = bare_address(m["address"])
        # A member without a name is read back with its address as the name.
        members.append({"name": m["name"] or address, "address": address})
    return {"private": int(it.p("Sensitivity", 0)) != 0,
            "description": it.text("Body"),
            "categories": it.text("Categories"),
            "title": it.text("Subject"),
            "members": members,
            "attachments": outlook_attachments(it)}


def read_outlook(account, problems):
    store = OutlookStore(account["store"])
    tzd = float(account.get("timezonediff", 0.0))
    side = {}
    folders = account.get("folders")
    if not isinstance(folders, dict):
        raise BadInput("ACCOUNT.json has no folders")
    for key, entry in folders.items():
        if key not in KINDS:
            raise BadInput("unknown folder kind %r" % key)
        server_name, classes = KINDS[key]
        for number, path in store.folder_tree(entry_number(entry), server_name):
            for it in store.items(number):
                kind = ITEM_KIND.get(it.cls)
                where = "%s item %d in %s" % (kind or "class %d" % it.cls, it.number, path)
                if it.cls not in classes:
                    problems.append("outlook: %s: class %d does not belong in a %s folder" % (where, it.cls, key))
                    continue
                if kind == "event":
                    form = outlook_event(it, tzd)
                elif kind == "task":
                    form = outlook_task(it)
                elif kind == "journal":
                    form = outlook_journal(it, tzd)
                elif kind == "note":
                    form = outlook_note(it)
                elif kind == "contact":
                    form = outlook_contact(it)
                else:
                    form = outlook_distlist(it)
                side.setdefault(kind, {}).setdefault(path, []).append(form)
    return side


# ---- server side ------------------------------------------------------------------------------------

def server_moment(date_field, time_field, tzd):
    """Minutes since 1899-12-30 in the server's zone of a date and time field."""
    jdn, minutes = to_int(date_field), to_int(time_field)
    day = jdn - JDN_OF_TDATETIME_0 if jdn else 0
    return day * 1440 + max(minutes, 0)


def server_attachments(atts):
    out = []
    for a in atts:
        f = F(a["Fields"])
        data = base64.b64decode(a["Data"])
        t = f("AttType")
        if t == "F":
            out.append({"type": "F", "desc": f("AttDesc"), "data": base64.b64encode(data).decode()})
        elif t == "U":
            out.append({"type": "U", "desc": f("AttDesc"), "data": data.decode("utf-8", "replace")})
        elif t == "I":
            out.append({"type": "I", "desc": f("AttDesc")})
        else:
            out.append({"type": t, "desc": f("AttDesc")})
    return sorted(out, key=canon)


def first_reminder(reminders):
    """The lead time in minutes of the first reminder of action "P" (the only
    one Outlook can take; later ones are not applied)."""
    for r in reminders:
        f = F(r)
        if f("RmnActionType") == "P":
            return to_int(f("RmnDaysBefore")) * 1440 + to_int(f("RmnHoursBefore")) * 60 + \
                to_int(f("RmnMinutesBefore"))
    return None


def server_event(e, events, recurrences, problems, exception=False):
    f = F(e["Fields"])
    if f("EvnEndTime") == "-1":
        when = {"allday": True, "start": date_text(to_int(f("EvnStartDate"))),
                "end": date_text(to_int(f("EvnEndDate")))}
    else:
        when = {"allday": False, "start": minutes_text(server_moment(f("EvnStartDate"), f("EvnStartTime"), 0)),
                "end": minutes_text(server_moment(f("EvnEndDate"), f("EvnEndTime"), 0))}
    status = f("EvnStatus")
    out = {
        "title": f("EvnTitle"),
        "note": f("EvnNote"),
        "location": f("EvnLocation"),
        # Any letter but F, T and O is read as busy.
        "busy": status if status in ("F", "T", "O") else "S",
        "colour": hex_value(f("EvnColor")) & 0xFFFFFFFF,
        "importance": to_int(f("EvnPriority")),
        "reminder": first_reminder(e["Reminders"]),
    }
    out.update(when)
    if exception:
        return out
    out["categories"] = f("EvnType")
    out["private"] = f("EvnShareType") == "P"
    out["organizer"] = f("EvnOrganizer")
    attendees = []
    for a in e["Attendees"]:
        af = F(a)
        role = af("CntRole")
        # The contact name is not taken into Outlook: a recipient added from
        # "Name <address>" keeps the address as its address. A role Outlook
        # cannot take leaves the new recipient's default: required. The
        # answer is not compared (see outlook_event).
        attendees.append({"email": bare_address(af("CntEmail")),
                          "role": role if role in ("G", "Q", "T", "S") else "Q"})
    out["attendees"] = sorted(attendees, key=canon)
    out["attachments"] = server_attachments(e["Attachments"])
    out["recurrence"] = server_recurrence(e, events, recurrences, problems)
    return out


def server_recurrence(e, events, recurrences, problems, task=False):
    rid = e["RecurrenceID"] or F(e["Fields"])("EVNRCR_ID")
    if not rid:
        return None
    r = recurrences.get(rid)
    if r is None:
        problems.append("server: event %s names recurrence %s, which is not there" % (e["ID"], rid))
        return None
    f = F(r["Fields"])
    ef = F(e["Fields"])
    start_jdn = to_int(ef("EvnStartDate"))
    start_day = start_jdn - JDN_OF_TDATETIME_0 if start_jdn else 0
    rule = server_rule(f, start_day)
    end_jdn, count = to_int(f("RcrEndDate")), to_int(f("RcrCount"))
    if end_jdn > 0 and count > 0:
        pass
    elif count > 0:
        end_jdn, count = series_end(rule, "count", 0, count)
    elif end_jdn > 0:
        end_jdn, count = series_end(rule, "date", end_jdn - JDN_OF_TDATETIME_0, 0)
    form = recurrence_form(rule, end_jdn, count)
    exceptions = []
    for x in r["Exceptions"]:
        xf = F(x)
        ex = {"date": date_text(to_int(xf("ExpDate"))), "deleted": not xf("ExpEvnID")}
        if xf("ExpEvnID"):
            occ = events.get(xf("ExpEvnID"))
            if occ is None:
                problems.append("server: exception %s of recurrence %s names event %s, which is not there"
                                % (xf("ExpDate"), rid, xf("ExpEvnID")))
                continue
            ex["event"] = server_event(occ, events, recurrences, problems, exception=True)
        exceptions.append(ex)
    form["exceptions"] = sorted(exceptions, key=canon)
    return form


def server_task(e, events, recurrences, problems):
    f = F(e["Fields"])
    status = f("EvnStatus")
    owner = ""
    for a in e["Attendees"]:
        owner = ansi(F(a)("CntEmail"))  # the last line sets the owner
    return {
        "title": f("EvnTitle"),
        "note": f("EvnNote"),
        "categories": f("EvnType"),
        "private": f("EvnShareType") == "P",
        "status": status if status in ("D", "S", "N", "B", "L") else "",
        "importance": to_int(f("EvnPriority")),
        "percent": to_int(f("EvnComplete")),
        "due": date_text(to_int(f("EvnStartDate"))),
        "startdate": date_text(to_int(f("EvnEndDate"))),
        "reminder": first_reminder(e["Reminders"]),
        "owner": owner,
        "recurrence": None if status == "D" else server_recurrence(e, events, recurrences, problems, task=True),
        "attachments": server_attachments(e["Attachments"]),
    }


def server_journal(e):
    f = F(e["Fields"])
    loc = f("EvnLocation")
    typ, _, companies = loc.partition("|")
    return {
        "title": f("EvnTitle"),
        "note": f("EvnNote"),
        "categories": f("EvnType"),
        "type": typ,
        "companies": companies,
        "private": f("EvnShareType") == "P",
        "importance": to_int(f("EvnPriority")),
        "start": minutes_text(server_moment(f("EvnStartDate"), f("EvnStartTime"), 0)),
        "end": minutes_text(server_moment(f("EvnEndDate"), f("EvnEndTime"), 0)),
        "attachments": server_attachments(e["Attachments"]),
    }


def server_note(e):
    f = F(e["Fields"])
    colour = hex_value(f("EvnColor"))
    return {
        "categories": f("EvnType"),
        "text": e["NoteText"],
        # No colour (or 0) leaves Outlook's own: a new note's is 3 (yellow).
        "colour": colour - 1 if colour > 0 else 3,
    }


def cert_der_from_pem(pem):
    text = pem.replace("\r", "").strip()
    begin, end = "-----BEGIN CERTIFICATE-----", "-----END CERTIFICATE-----"
    if begin in text:
        text = text[text.index(begin) + len(begin) + 1:]
    if end in text:
        text = text[:text.index(end)]
    body = "".join(ch for ch in text if ch.isalnum() or ch in "+/")
    body += "=" * (-len(body) % 4)
    try:
        return base64.b64decode(body).hex().upper()
    except binascii.Error:
        return "<bad PEM>"


def server_contact(c):
    f = F(c["Fields"])
    out = {"private": f("ItmShareType") == "P",
           "gender": to_int(f("ItmGender")),
           "anniversary": date_text(to_int(f("ItmAnniversary"))),
           "birthday": date_text(to_int(f("ItmBDate")))}
    for field, prop in CONTACT_TEXT:
        out[prop] = f(field)
    emails = ["", "", ""]
    blocks = {}
    for letter, prefix, web, number in BLOCKS:
        block = {part: "" for part in ADDRESS_PARTS}
        if web:
            block["web"] = ""
        blocks[letter] = block
    selected = 0
    phones = {}
    for loc in c["Locations"]:
        lf = F(loc["Fields"])
        # Later locations overwrite earlier ones: the e-mail slots they fill
        # and the address block of their type.
        for n in (1, 2, 3):
            if lf("LctEmail%d" % n):
                emails[n - 1] = bare_address(lf("LctEmail%d" % n))
        for letter, prefix, web, number in BLOCKS:
            if lf("LctType") != letter:
                continue
            block = {part: lf(LOCATION_PART_FIELD[part]) for part in ADDRESS_PARTS}
            if web:
                block["web"] = lf("LctWebPage")
            blocks[letter] = block
            if lf("LctSelected") == "1":
                selected = number
        for ph in loc["Phones"]:
            pf = F(ph)
            letter = pf("PhnType")[:1]
            # A letter Outlook has no property for lands in Home2TelephoneNumber.
            letter = letter if letter in PHONE_LETTERS else "B"
            phones[letter] = ansi(pf("PhnNumber"))[:255]
    out["emails"] = emails
    out["locations"] = blocks
    out["selected"] = selected
    out["phones"] = {k: v for k, v in phones.items() if v}
    out["certificate"] = cert_der_from_pem(c["Certificate"]) if c["Certificate"] else ""
    out["attachments"] = server_attachments(c["Attachments"])
    return out


def server_distlist(c):
    f = F(c["Fields"])
    members = []
    for loc in c["Locations"]:
        lf = F(loc["Fields"])
        address = bare_address(lf("LctEmail1"))
        members.append({"name": lf("LctDescription") or address, "address": address})
    return {"private": f("ItmShareType") == "P",
            "description": f("ItmDescription"),
            "categories": f("ItmCategory"),
            "title": f("ItmClassifyAs") or f("ItmTitle"),
            "members": members,
            "attachments": server_attachments(c["Attachments"])}


def server_path(path, kind):
    """A server folder path: empty names the kind's default folder."""
    return path if path else KIND_FOLDER[kind]


def read_server(account, dump, problems):
    group_id = account.get("group")
    groups = [g for g in dump.get("Groups", []) if g.get("ID") == group_id]
    if not groups:
        raise BadInput("the dump has no group %r" % (group_id,))
    g = groups[0]
    other = set(account.get("otherclient", []))
    events = {e["ID"]: e for e in g["Events"]}
    recurrences = {r["ID"]: r for r in g["Recurrences"]}
    side = {}
    # Changed occurrences: events tied to a recurrence. They are read through
    # their master's exception records, not as items of their own.
    referenced = set()
    for r in recurrences.values():
        if r["EventID"] not in events or events[r["EventID"]]["RecurrenceID"] != r["ID"]:
            problems.append("server: recurrence %s belongs to event %s, which does not hold it"
                            % (r["ID"], r["EventID"]))
        for x in r["Exceptions"]:
            if F(x)("ExpEvnID"):
                referenced.add(F(x)("ExpEvnID"))
    for e in g["Events"]:
        f = F(e["Fields"])
        cls = f("EvnClass") or e["Class"]
        occurrence = cls == "O" or e["ExceptionOf"]
        if occurrence:
            # Its owner is the recurrence whose exception names it (an
            # occurrence loaded from a data file does not know its recurrence).
            if e["ExceptionOf"] and e["ExceptionOf"] not in recurrences:
                problems.append("server: changed occurrence %s belongs to recurrence %s, which is not there"
                                % (e["ID"], e["ExceptionOf"]))
            elif e["ID"] not in referenced:
                problems.append("server: changed occurrence %s is named by no exception of a recurrence" % e["ID"])
            continue
        if not e["Class"] and e["ID"] not in other:
            problems.append("server: event %s (%r) was never closed" % (e["ID"], f("EvnTitle")))
        kind = EVENT_CLASS_KIND.get(cls)
        if kind is None:
            problems.append("server: event %s has the unknown class %r" % (e["ID"], cls))
            continue
        if kind == "event":
            form = server_event(e, events, recurrences, problems)
        elif kind == "task":
            form = server_task(e, events, recurrences, problems)
        elif kind == "journal":
            form = server_journal(e)
        else:
            form = server_note(e)
        side.setdefault(kind, {}).setdefault(server_path(f("EvnFolder"), kind), []).append(form)
    for c in g["Contacts"]:
        f = F(c["Fields"])
        cls = f("ItmClass") or c["Class"] or "C"
        if not c["Class"] and c["ID"] not in other:
            problems.append("server: contact %s (%r) was never closed" % (c["ID"], f("ItmClassifyAs")))
        if cls == "L":
            kind, form = "distlist", server_distlist(c)
        elif cls == "C":
            kind, form = "contact", server_contact(c)
        else:
            problems.append("server: contact %s has the unknown class %r" % (c["ID"], cls))
            continue
        side.setdefault(kind, {}).setdefault(server_path(f("ItmFolder"), kind), []).append(form)
    return side


# ---- comparison -------------------------------------------------------------------------------------

def canon(value):
    return json.dumps(value, sort_keys=True, ensure_ascii=False)


def sorted_side(side):
    return {kind: {path: sorted(items, key=canon) for path, items in sorted(paths.items())}
            for kind, paths in sorted(side.items())}


def flatten(value, prefix=""):
    """Property paths and values of a normalised item ("recurrence.exceptions[0].date")."""
    out = {}
    if isinstance(value, dict):
        for k, v in value.items():
            out.update(flatten(v, "%s.%s" % (prefix, k) if prefix else k))
    elif isinstance(value, list) and value and isinstance(value[0], (dict, list)):
        for i, v in enumerate(value):
            out.update(flatten(v, "%s[%d]" % (prefix, i)))
        out[prefix + ".count"] = len(value)
    else:
        out[prefix] = value
    return out


def item_name(item):
    for key in ("title", "FileAs", "text", "LastName"):
        if isinstance(item, dict) and item.get(key):
            return repr(item[key][:60])
    return canon(item)[:60]


def property_differences(a, b):
    fa, fb = flatten(a), flatten(b)
    return [(k, fa.get(k, "<none>"), fb.get(k, "<none>")) for k in sorted(set(fa) | set(fb))
            if fa.get(k, "<none>") != fb.get(k, "<none>")]


def compare_sides(a, b, name_a, name_b):
    """Differences between two sides as printable lines (empty when equal)."""
    lines = []
    for kind in sorted(set(a) | set(b)):
        pa, pb = a.get(kind, {}), b.get(kind, {})
        for path in sorted(set(pa) | set(pb)):
            left = [canon(x) for x in pa.get(path, [])]
            right = [canon(x) for x in pb.get(path, [])]
            only_a = list(left)
            only_b = []
            for x in right:
                if x in only_a:
                    only_a.remove(x)
                else:
                    only_b.append(x)
            if not only_a and not only_b:
                continue
            lines.append("%s in %s:" % (kind, path))
            used = set()
            for x in only_a:
                item = json.loads(x)
                # The nearest item of the other side: the fewest differing properties.
                best, best_diff = None, None
                for i, y in enumerate(only_b):
                    if i in used:
                        continue
                    d = property_differences(item, json.loads(y))
                    if best_diff is None or len(d) < len(best_diff):
                        best, best_diff = i, d
                if best is not None and len(best_diff) < max(3, len(flatten(item)) // 2):
                    used.add(best)
                    lines.append("  %s differs (property, %s, %s):" % (item_name(item), name_a, name_b))
                    for k, va, vb in best_diff:
                        lines.append("    %s: %s | %s" % (k, canon(va), canon(vb)))
                else:
                    lines.append("  only on %s: %s %s" % (name_a, item_name(item), x))
            for i, y in enumerate(only_b):
                if i not in used:
                    lines.append("  only on %s: %s %s" % (name_b, item_name(json.loads(y)), y))
    return lines


def load_json(path):
    try:
        with open(path, "rb") as fh:
            return json.loads(fh.read().decode("utf-8"))
    except (OSError, ValueError) as e:
        raise BadInput("cannot read %s: %s" % (path, e))


def snapshot(account_path, dump_path, problems):
    account = load_json(account_path)
    if not isinstance(account, dict) or "store" not in account:
        raise BadInput("%s is not an account description" % account_path)
    dump = load_json(dump_path)
    try:
        outlook = read_outlook(account, problems)
        server = read_server(account, dump, problems)
    except (KeyError, TypeError, ValueError, IndexError) as e:
        raise BadInput("malformed input: %r" % (e,))
    return {"outlook": sorted_side(outlook), "server": sorted_side(server)}


def main(argv):
    if len(argv) != 4 or argv[1] not in ("snapshot", "compare", "diff"):
        sys.stderr.write(__doc__)
        return 2
    try:
        if argv[1] == "diff":
            a, b = load_json(argv[2]), load_json(argv[3])
            lines = []
            for side in sorted(set(a) | set(b)):
                for line in compare_sides(a.get(side, {}), b.get(side, {}), "A", "B"):
                    lines.append("%s: %s" % (side, line))
            print("\n".join(lines) if lines else "same")
            return 1 if lines else 0
        problems = []
        snap = snapshot(argv[2], argv[3], problems)
        if argv[1] == "snapshot":
            print(canon(snap))
            return 0
        lines = compare_sides(snap["outlook"], snap["server"], "outlook", "server")
        lines += ["fault: " + p for p in problems]
        print("\n".join(lines) if lines else "same")
        return 1 if lines else 0
    except BadInput as e:
        sys.stderr.write("sync_compare: %s\n" % e)
        return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
