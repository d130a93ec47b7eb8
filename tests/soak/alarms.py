"""Alarm files whose upload bodies are known by construction.

Each `AlarmFactory.json_document` call makes a new alarm document from one of a
few templates and returns its file bytes together with the exact request body
the daemon must send for it: the incident record is written out here by hand
from what the template put in (fixed key spellings, keywords from a known
list, known departments), not by running a second mapper, and then encoded
with the byte format the server gets (members sorted byte-wise, compact,
<, > and & escaped, U+2028/2029 escaped, shortest round-trip numbers). A
running number `n` makes every document, and so every body, unique.

PDF uploads are checked with `pdf_upload_body`, which builds the multipart body
for a given boundary, and `parse_pdf_filename`, which derives the incident id
from the file name.
"""

import decimal
import json
import random

# (title, category text, the keywords the two give together)
KEYWORD_CASES = (
    ("B 3 Wohnungsbrand", "B3", "B 3"),
    ("THL 1 VU", "THL", "THL 1 / THL"),
    ("Einsatz THL", "1", "THL 1"),
    ("INF / B 2 / RD 1", "B 2", "INF / B 2 / RD 1"),
    ("son hilfe Tür öffnen", "Son 2", "SONSTIGES HILFE / SONSTIGES 2"),
    ("RD First  Responder", "RD", "RD FIRST  RESPONDER / RD"),
)

DESCRIPTIONS = (
    "Rauch aus Fenster <2. OG> & Person vermisst",
    "Zeile 1\nZeile 2\t\"zitiert\" \\ Ende",
    "Gefahr\u2028Absatz\u2029 \u2622 Ölspur / Fahrbahn",
    "Steuerzeichen \x01\x1b\x7f und \U0001F692",
)

# Spellings the alarm system may use for each member; all name the same one.
SPELLINGS = {
    "casenumber": ("casenumber", "caseNumber", "case_number", "CASE-NUMBER"),
    "caseheadword": ("caseheadword", "caseHeadword", "case_headword"),
    "casetime": ("casetime", "caseTime", "CASE_TIME"),
    "casecategory": ("casecategory", "caseCategory"),
    "caselocation": ("caselocation", "case-location"),
    "caselat": ("caselat", "caseLat"),
    "caselon": ("caselon", "CaseLon"),
    "caseinfo": ("caseinfo", "case_info", "CaseInfo"),
    "caseDepartments": ("caseDepartments", "case_departments", "CASEDEPARTMENTS"),
    "viewName": ("viewName", "view_name", "ViewName"),
    "alarmedAt": ("alarmedAt", "Alarmed-At"),
    "caseVehicles": ("caseVehicles", "CASEVEHICLES"),
    "typ": ("typ", "TYP"),
}

# JSON contents the upload job skips as empty, and PDF contents it skips.
EMPTY_JSON = (b"", b"{}", b"  {}\n", b"[]", b'""', b"\nnull\n", b" \t\r\n")


def is_empty_by_rule(name, content):
    """Whether the upload job skips this content without a request."""
    if not content:
        return True
    if not name.lower().endswith(".json"):
        return False
    stripped = content.decode("utf-8", "replace").strip(
        " \t\n\v\f\r\x1c\x1d\x1e\x1f\x85\xa0\u1680\u2000\u2001\u2002\u2003\u2004\u2005"
        "\u2006\u2007\u2008\u2009\u200a\u2028\u2029\u202f\u205f\u3000")
    return stripped in ("", '""', "[]", "{}", "null")


# --- the byte format of the request body

_ESCAPES = {'"': '\\"', "\\": "\\\\", "\b": "\\b", "\f": "\\f", "\n": "\\n", "\r": "\\r",
            "\t": "\\t", "<": "\\u003c", ">": "\\u003e", "&": "\\u0026",
            "\u2028": "\\u2028", "\u2029": "\\u2029"}


def _string(text):
    out = []
    for ch in text:
        if ch in _ESCAPES:
            out.append(_ESCAPES[ch])
        elif ord(ch) < 0x20:
            out.append(f"\\u{ord(ch):04x}")
        else:
            out.append(ch)
    return '"' + "".join(out) + '"'


def _number(x):
    x = float(x)
    if x == 0:
        return "-0" if str(x).startswith("-") else "0"
    if not 1e-6 <= abs(x) < 1e21:
        raise ValueError(f"the templates keep numbers in plain range, not {x!r}")
    text = format(decimal.Decimal(repr(x)), "f")
    if "." in text:
        text = text.rstrip("0").rstrip(".")
    return text


def encode(value):
    """The compact, sorted JSON text the daemon writes for `value`."""
    if value is None:
        return "null"
    if value is True:
        return "true"
    if value is False:
        return "false"
    if isinstance(value, (int, float)):
        return _number(value)
    if isinstance(value, str):
        return _string(value)
    if isinstance(value, list):
        return "[" + ",".join(encode(v) for v in value) + "]"
    if isinstance(value, dict):
        items = sorted(value.items(), key=lambda kv: kv[0].encode())
        return "{" + ",".join(_string(k) + ":" + encode(v) for k, v in items) + "}"
    raise TypeError(type(value))


# --- alarm documents


class AlarmFactory:
    """Makes alarm documents and PDF contents from a seeded generator."""

    def __init__(self, seed):
        self.random = random.Random(seed)

    def _key(self, name):
        return self.random.choice(SPELLINGS[name])

    def json_document(self, n):
        """(file bytes, exact body bytes) of a new alarm with running number n."""
        template = self.random.choice((self._full, self._full, self._short, self._plain))
        document, record = template(n)
        text = json.dumps(document, ensure_ascii=self.random.random() < 0.5,
                          indent=self.random.choice((None, 2)))
        if template == self._short:
            text = text.replace('"__LAT__"', "50.10")
        return text.encode(), encode(record).encode()

    def _full(self, n):
        title, category, keywords = self.random.choice(KEYWORD_CASES)
        number, start, date = self.random.choice((
            (f"F 2.1 240517 {n}", "2024-05-17T14:32:10+02:00", "2024-05-17"),
            (f"B  10.02\t231224 {n}", "2024-02-29T09:05:00Z", "2024-02-29"),
            (f"T 3.1 240101 {n}", "2024-12-31T23:59:59.250", "2024-12-31"),
        ))
        description = self.random.choice(DESCRIPTIONS)
        location = f"Hauptstraße {n % 97}, Musterstadt"
        lat, lon = self.random.choice(((50.1234567, 8.7654321), (48.5, "11,25"), (-0.000125, 7)))
        vehicles = [{self._key("viewName"): "HLF 20", self._key("typ"): "HLF"},
                    {self._key("viewName"): "DLK 23/12"},
                    {self._key("typ"): "MTW"},
                    "Kommandowagen"]
        departments = [
            {self._key("viewName"): "Löschzug Nord",
             self._key("alarmedAt"): "2024-05-17T14:33:05+02:00",
             self._key("caseVehicles"): vehicles},
            {self._key("viewName"): "", self._key("alarmedAt"): "2024-05-17T14:34:00+02:00"},
            {self._key("viewName"): f"Löschzug Süd {n % 7}", self._key("caseVehicles"): []},
            "Rettungsdienst",
        ]
        document = {
            self._key("casenumber"): number,
            self._key("caseheadword"): title,
            self._key("casetime"): start,
            self._key("casecategory"): category,
            self._key("caselocation"): location,
            self._key("caselat"): lat,
            self._key("caselon"): lon,
            self._key("caseinfo"): description,
            "operator": "Leitstelle",
            self._key("caseDepartments"): departments,
        }
        letter, running = number[0], number.split()[-1]
        record = {
            "incidentCategory": keywords,
            "incidentDescription": description,
            "incidentId": f"{letter}{running} {date}",
            "incidentInformed": [
                {"department": "Löschzug Nord", "informedAt": "2024-05-17T14:33:05+02:00",
                 "vehicles": ["HLF 20 (HLF)", "DLK 23/12"]},
                {"department": f"Löschzug Süd {n % 7}", "informedAt": None, "vehicles": None},
            ],
            "incidentLatitude": lat,
            "incidentLocation": location,
            "incidentLongitude": lon,
            "incidentStart": start,
            "incidentTitle": title,
        }
        return document, record

    def _short(self, n):
        # The numeric case number gives way to the short one, which is
        # shortened but not dated (the start time has a blank, not a "T").
        document = {"casenumber": n, "caseNumberShort": f"B 1.2 240601 {n}",
                    "caseheadword": "Brand Gartenlaube", "casecategory": None,
                    "casetime": "2024-06-01 09:15:00", "caselat": "__LAT__", "caselon": "8,6821"}
        record = {"incidentCategory": None, "incidentId": f"B{n}", "incidentLatitude": 50.1,
                  "incidentLongitude": "8,6821", "incidentStart": "2024-06-01 09:15:00",
                  "incidentTitle": "Brand Gartenlaube"}
        return document, record

    def _plain(self, n):
        # An identifier without the long form keeps its text and gains the date;
        # objects passed through come out sorted.
        document = {self._key("casenumber"): f"E-{n}", self._key("caseheadword"): "Einsatz THL",
                    self._key("casecategory"): "1", self._key("casetime"): "2024-05-17T14:32:10",
                    self._key("caselocation"): {"street": "Weg 1", "city": "Ort", "nr": [1, 2.5]},
                    "extra": [True, None]}
        record = {"incidentCategory": "THL 1", "incidentId": f"E-{n} 2024-05-17",
                  "incidentLocation": {"city": "Ort", "nr": [1, 2.5], "street": "Weg 1"},
                  "incidentStart": "2024-05-17T14:32:10", "incidentTitle": "Einsatz THL"}
        return document, record

    def invalid_json(self, n):
        """A document the daemon cannot decode: retried, then quarantined."""
        return self.random.choice((
            f'{{"casenumber": "X-{n}", "caseheadword": '.encode(),
            f'{{"casenumber": "X-{n}",}}'.encode(),
            f'["X-{n}"]'.encode(),
        ))

    def empty_json(self):
        return self.random.choice(EMPTY_JSON)

    def pdf(self, n, large=False):
        """PDF-like bytes, unique through n; the multipart framing's CR LF and
        dashes appear inside so that a body cut in the wrong place shows."""
        size = self.random.randint(200_000, 600_000) if large else self.random.randint(100, 20_000)
        middle = self.random.randbytes(size)
        return (b"%PDF-1.4\n%\xe2\xe3\xcf\xd3\n" + f"{n}\n".encode() + middle
                + b"\r\n--not-the-boundary\r\n%%EOF\n")


# --- PDF uploads


def parse_pdf_filename(base):
    """The incident id the daemon derives from a PDF's base name."""
    dot = base.rfind(".")
    stem = base if dot < 0 else base[:dot]
    underscore = stem.rfind("_")
    if underscore >= 0:
        stem = stem[:underscore]
    return stem.replace("-", " ")


def escape_multipart_name(text):
    return (text.replace("\\", "\\\\").replace('"', '\\"').replace("\r", "%0D")
            .replace("\n", "%0A"))


def pdf_upload_prefix(boundary, base):
    """The multipart body up to the file's bytes."""
    return (f"--{boundary}\r\nContent-Disposition: form-data; name=\"incidentId\"\r\n\r\n"
            f"{parse_pdf_filename(base)}\r\n--{boundary}\r\n"
            f"Content-Disposition: form-data; name=\"file\"; "
            f"filename=\"{escape_multipart_name(base)}\"\r\n"
            f"Content-Type: application/octet-stream\r\n\r\n").encode()


def pdf_upload_suffix(boundary):
    return f"\r\n--{boundary}--\r\n".encode()


def pdf_upload_body(boundary, base, content):
    return pdf_upload_prefix(boundary, base) + content + pdf_upload_suffix(boundary)
