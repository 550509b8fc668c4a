#!/usr/bin/python3
"""Writes a users.cfg file from a JSON description, as the server's
administration stores it: 2848-byte records, each XOR-scrambled over all its
bytes with the 16-byte table of base/StructureUnit.cpp from offset 0.

usage: server_records.py SOURCE_DIR OUT_FILE JSON|@JSON_FILE [--plain]
With --plain the records are written unscrambled, as the account database
hands them over.
JSON: {"records": [{"Field": value, ...}, ...], "torn": N}
Fields are named as in the record tables ("AccountType", "User.Password",
"List.Owner", ...); strings are short strings (length byte, then the
characters; a value given as {"raw": [len, "text"]} writes that length byte
as it is); "torn" appends the first N bytes of one more record."""
import json, re, struct, sys

SIZE = 2848
FIELDS = {
    'AccountType': (0, 'B'),
    'RuleSet': (2, 'H'),
    'Name': (4, 's254'),
    'ListFlags': (259, 'B'),
    'Aliases': (260, 's255'),
    'User.Mailbox': (516, 's127'),
    'User.AccountState': (644, 'B'),
    'User.AddEnvelopeTo': (656, '?'),
    'User.MailboxType': (665, 'B'),
    'User.DefaultFolder': (666, 's93'),
    'User.SizeLimit': (760, 'i'),
    'User.HideFromLists': (765, '?'),
    'User.SpamFolderMode': (766, 'B'),
    'User.StoreWithEnvelope': (769, '?'),
    'User.NoMailbox': (771, '?'),
    'User.Password': (772, 's127'),
    'User.DomainAdmin': (1022, '?'),
    'User.MailboxPath': (1028, 's127'),
    'User.QuotaCopyAddress': (1156, 's127'),
    'User.Admin': (1284, '?'),
    'User.MailboxLimitOn': (1285, '?'),
    'User.MailboxLimitKB': (1288, 'i'),
    'User.RespondToOnly': (1292, '?'),
    'User.ResponderFlags': (1293, 'B'),
    'User.UserFlags': (1294, 'B'),
    'User.Redirect': (1295, '?'),
    'User.ForwardTo': (1296, 's255'),
    'User.ResponderFile': (1552, 's127'),
    'User.ResponderFrom': (1680, 's127'),
    'User.CopyTo': (1808, 's127'),
    'User.CopyOutgoingTo': (1936, 's255'),
    'User.RedirectTo': (2592, 's255'),
    'List.Owner': (516, 's255'),
    'List.CopyToOwner': (772, '?'),
    'List.SubscribeConfirm': (773, 'B'),
    'List.ListArchive': (773, 'B'),
    'List.MembersFile': (774, 's255'),
    'List.IsListServer': (1030, '?'),
    'List.ListSendToSender': (1031, '?'),
    'List.JoinLeaveFiles': (1032, 's255'),
    'List.MemberSource': (1288, 'B'),
    'List.ListHeader': (1289, 's255'),
    'List.ListFooter': (1545, 's255'),
    'List.Moderated': (1801, '?'),
    'List.Password': (1802, 's128'),
    'List.MaxSizeOn': (1931, '?'),
    'List.MaxSizeKB': (1932, 'i'),
    'List.FromAction': (1936, 'B'),
    'List.FromValue': (1937, 's127'),
    'List.HelpFiles': (2065, 's255'),
    'List.MembersOnly': (2321, '?'),
    'List.ListSenderReplyMode': (2322, 'B'),
    'List.ListSwapFromReplyTo': (2323, '?'),
    'List.ListSubjectHeaders': (2324, 's127'),
    'List.AllowJoin': (2452, '?'),
    'List.AllowLeave': (2453, '?'),
    'List.AllowLists': (2454, '?'),
    'List.AllowWhich': (2455, '?'),
    'List.AllowReview': (2456, '?'),
    'List.CommandInSubject': (2457, '?'),
    'List.ListExpandVariables': (2457, '?'),
    'List.ReplyOriginator': (2458, 'B'),
    'List.ListPersonalTo': (2459, '?'),
    'List.ServerModerated': (2460, '?'),
    'List.NotifyOwner': (2461, 'B'),
    'List.ListTrackDead': (2462, '?'),
    'List.DefaultRights': (2463, 'B'),
    'List.ListMaxRemotePerMinute': (2464, 'i'),
    'List.DenyCommands': (2468, 'B'),
    'List.ListPersonalize': (2468, 'B'),
    'List.DistributionFlags': (2469, 'B'),
    'List.MaxMembers': (2471, 'i'),
    'Catalog.CatalogFile': (516, 's255'),
    'Catalog.CatalogOriginator': (772, 'B'),
    'Catalog.CatalogAllowGet': (773, '?'),
    'Catalog.CatalogAllowDir': (774, '?'),
    'Catalog.CatalogCommandInSubject': (775, '?'),
    'Catalog.CatalogPassword': (776, 's127'),
    'Catalog.CatalogAllowSendTo': (904, '?'),
    'Exec.ProgramPath': (516, 's255'),
    'Exec.ProgramParams': (772, 's255'),
    'Exec.ExecForwardTo': (1028, 's255'),
    'Exec.ExecKind': (1284, 'B'),
    'Exec.SubjectPrefix': (1285, 's255'),
    'Notify.NotifyTo': (516, 's255'),
    'Notify.SubjectOnly': (772, '?'),
    'Notify.ChunkSize': (776, 'i'),
    'Notify.ShowTo': (780, '?'),
    'Notify.ShowFrom': (781, '?'),
    'Notify.ShowSubject': (782, '?'),
    'Notify.ShowBody': (783, '?'),
    'Notify.ShowDate': (784, '?'),
    'Notify.ConditionMode': (785, 'B'),
    'Notify.NotifyOnMatch': (786, '?'),
    'Notify.ConditionField': (787, 'B'),
    'Notify.ConditionFlags': (788, 'B'),
    'Notify.ConditionValue': (789, 's255'),
    'Notify.NotifyForwardTo': (1045, 's255'),
    'Notify.NotifySenderMode': (1302, 'B'),
    'Notify.MaxParts': (1303, 'B'),
    'Notify.ConditionFile': (1304, 's255'),
    'Notify.SubjectTemplate': (1560, 's255'),
    'Notify.TextTemplate': (1816, 's255'),
    'Notify.TextFile': (2072, 's255'),
    'Notify.SenderTemplate': (2328, 's255'),
    'Notify.SendAsIM': (2584, '?'),
    'Route.RouteMode': (516, 'B'),
    'Route.RouteTarget': (517, 's255'),
    'Route.FilterFile': (773, 's255'),
    'Route.FilterKind': (1029, 'B'),
    'Route.FilterCommand': (1030, 's255'),
    'Route.RouteKeepRecipient': (1286, '?'),
    'Route.FilterCopyTo': (1287, 's255'),
    'Route.FilterProgramKind': (1543, 'B'),
    'List.ListRouteLocal': (2454, '?'),
}


def scramble_key(source_dir):
    text = open(source_dir + "/base/StructureUnit.cpp").read()
    body = re.search(r"kScrambleKey\[16\] = \{([^}]*)\}", text).group(1)
    return [int(x, 16) for x in re.findall(r"0x[0-9A-Fa-f]{2}", body)]


def record(fields):
    buf = bytearray(SIZE)
    for name, value in fields.items():
        offset, kind = FIELDS[name]
        if kind == "B":
            struct.pack_into("<B", buf, offset, value)
        elif kind == "?":
            struct.pack_into("<B", buf, offset, 1 if value else 0)
        elif kind == "H":
            struct.pack_into("<H", buf, offset, value)
        elif kind == "i":
            struct.pack_into("<i", buf, offset, value)
        else:
            width = int(kind[1:])
            if isinstance(value, dict):
                length, text = value["raw"]
                data = text.encode("latin-1")
            else:
                data = value.encode("latin-1")
                assert len(data) <= width, name
                length = len(data)
            buf[offset] = length
            buf[offset + 1:offset + 1 + len(data)] = data
    return buf


def main():
    text = sys.argv[3]
    if text.startswith('@'):  # too long for a command line: read from that file
        with open(text[1:]) as f:
            text = f.read()
    source_dir, out_file, desc = sys.argv[1], sys.argv[2], json.loads(text)
    key = [0] * 16 if sys.argv[4:] == ["--plain"] else scramble_key(source_dir)
    data = bytearray()
    for fields in desc.get("records", []):
        r = record(fields)
        data += bytes(b ^ key[i % 16] for i, b in enumerate(r))
    torn = desc.get("torn", 0)
    if torn:
        r = record({"AccountType": 0, "Aliases": "torn"})
        data += bytes(b ^ key[i % 16] for i, b in enumerate(r))[:torn]
    open(out_file, "wb").write(data)


main()
