"""The request and reply envelopes through the real service."""
import json

import pytest
import websockets

from conftest import Client


def reject(reason):
    return ('{"MsgId":"InvalidSyntax","Result":false,"Response":"Invalid syntax, reason: '
            + reason + '"}')


BAD_REQUEST = reject("Bad request")
BAD_FORMAT = reject("Invalid message format")
NO_MSGID = reject("message not have MsgId")
NO_OPERATION = reject("not find operation(Module or Method)")


@pytest.fixture
def client(vl40d, client_factory):
    vl40d()
    return client_factory()


@pytest.mark.parametrize("payload, reply", [
    pytest.param("", BAD_REQUEST, id="empty payload"),
    pytest.param("   \n\t", BAD_FORMAT, id="white space only"),
    pytest.param('{"MsgId":"1","Method":"X",}', BAD_FORMAT, id="trailing comma"),
    pytest.param('{"MsgId":"1","Method":"X"} x', BAD_FORMAT, id="text after the value"),
    pytest.param('{"MsgId":"1","Method":"X"', BAD_FORMAT, id="unterminated"),
    pytest.param("{'MsgId':'1'}", BAD_FORMAT, id="single quotes"),
    pytest.param('[{"MsgId":"1","Method":"X"}]', BAD_FORMAT, id="array root"),
    pytest.param('"text"', BAD_FORMAT, id="string root"),
    pytest.param("7", BAD_FORMAT, id="number root"),
    pytest.param("null", BAD_FORMAT, id="null root"),
    pytest.param('{"Method":"X"}', NO_MSGID, id="MsgId missing"),
    pytest.param('{"MsgId":7,"Method":"X"}', NO_MSGID, id="MsgId number"),
    pytest.param('{"MsgId":"","Method":"X"}', NO_MSGID, id="MsgId empty"),
    pytest.param('{"MsgId":null,"Module":"m"}', NO_MSGID, id="MsgId null with module"),
    pytest.param('{"msgid":"1","Method":"X"}', NO_MSGID, id="MsgId wrong case"),
    pytest.param('{"MsgId":"1"}', NO_OPERATION, id="no module or method"),
    pytest.param('{"MsgId":"1","Method":""}', NO_OPERATION, id="method empty"),
    pytest.param('{"MsgId":"1","Method":5,"Module":[]}', NO_OPERATION, id="wrong types"),
])
def test_rejections_byte_for_byte(client, payload, reply):
    assert client.request(payload) == reply


def test_module_request_gets_no_reply_and_the_next_is_answered(client):
    client.send('{"MsgId":"1","Module":"m"}')
    client.send('{"MsgId":"2","Module":"m","Method":"VL40_GetSN"}')
    client.send('{"MsgId":"3"}')
    assert client.recv() == NO_OPERATION
    assert client.recv_none()


@pytest.mark.parametrize("param", [
    pytest.param(None, id="missing"),
    pytest.param([], id="array, not a string"),
    pytest.param(7, id="number"),
    pytest.param("", id="empty string"),
])
def test_unusable_param_means_no_parameters(client, param):
    req = {"MsgId": "9", "Method": "VL40_GetSN"}
    if param is not None:
        req["Param"] = param
    # Without an open token a no-parameter method answers 2; with a wrong form
    # of parameter text it would answer 3.
    assert client.request(json.dumps(req)) == '{"MsgId":"9","Result":false,"Response":"2"}'
    assert client.call("VL40_GetSN", "[]", msgid="10") == {
        "MsgId": "10", "Result": False, "Response": "3"}


@pytest.mark.parametrize("method, param", [
    pytest.param("VL40_FindToken", "[null]", id="null element, known method"),
    pytest.param("NoSuchMethod", '["0123ABCD", 1, null]', id="null element, unknown method"),
    pytest.param("VL40_FindToken", "{ }", id="braces with a space"),
    pytest.param("VL40_FindToken", '{"a":1}', id="object"),
    pytest.param("VL40_FindToken", "[1,]", id="invalid JSON"),
    pytest.param("NoSuchMethod", "{}", id="unknown method"),
    pytest.param("vl40_getsn", "{}", id="method case differs"),
])
def test_refused_parameters_and_unknown_methods(client, method, param):
    assert client.call(method, param, msgid="5") == {"MsgId": "5", "Result": False, "Response": "3"}


def test_msgid_comes_back_escaped(client):
    msgid = 'q"b\\s/\u00e9\u20ac\U0001F600\n\t\x01'
    raw = client.request(json.dumps({"MsgId": msgid, "Method": "NoSuchMethod"}))
    expected_id = 'q\\"b\\\\s/\u00e9\u20ac\U0001F600\\n\\t\\u0001'
    assert raw == '{"MsgId":"' + expected_id + '","Result":false,"Response":"3"}'
    assert json.loads(raw)["MsgId"] == msgid


# An escaped NUL is a character like any other: it must neither cut a MsgId
# short nor let a method name or parameter text pass for the part before it.
@pytest.mark.parametrize("request_text, reply", [
    pytest.param(r'{"MsgId":"a\u0000b","Method":"NoSuchMethod"}',
                 r'{"MsgId":"a\u0000b","Result":false,"Response":"3"}', id="MsgId holds NUL"),
    pytest.param(r'{"MsgId":"\u0000b","Method":"NoSuchMethod"}',
                 r'{"MsgId":"\u0000b","Result":false,"Response":"3"}', id="MsgId starts with NUL"),
    pytest.param(r'{"MsgId":"1","Method":"VL40_FindToken\u0000 anything","Param":"[\"0123ABCD\"]"}',
                 '{"MsgId":"1","Result":false,"Response":"3"}', id="method name with a tail"),
    pytest.param(r'{"MsgId":"1","Method":"\u0000VL40_GetSN"}',
                 '{"MsgId":"1","Result":false,"Response":"3"}', id="method name starts with NUL"),
    pytest.param(r'{"MsgId":"1","Method":"VL40_FindToken","Param":"[\"0123ABCD\"]\u0000]"}',
                 '{"MsgId":"1","Result":false,"Response":"3"}', id="parameter text with a tail"),
])
def test_escaped_nul_is_part_of_the_text(vl40d, client_factory, request_text, reply):
    vl40d(vtoken="")
    client = client_factory()
    assert client.request(request_text) == reply
    # The same request without the NUL runs: the refusal above is the NUL's.
    assert client.call("VL40_FindToken", '["0123ABCD"]', msgid="2")["Result"] is True


# JSON.stringify (like json.dumps) writes a lone surrogate as an escape; the
# page must read back the very string it sent.
@pytest.mark.parametrize("msgid, replied", [
    pytest.param("\udc00", r"\udc00", id="lone low"),
    pytest.param("\ud800", r"\ud800", id="lone high"),
    pytest.param("\U0001F600", "\U0001F600", id="pair"),
    pytest.param("\ud800A", r"\ud800A", id="high then other character"),
    pytest.param("x\ud800", r"x\ud800", id="high at the end"),
    pytest.param("\\ud800", r"\\ud800", id="backslash then text"),
    pytest.param("\ud800\udbff", r"\ud800\udbff", id="two highs"),
    pytest.param("\udc00\ud800", r"\udc00\ud800", id="low then high"),
    pytest.param("\ud800\U0001F600\"", r'\ud800' + "\U0001F600" + r'\"', id="high then pair"),
])
def test_lone_surrogates_in_msgid_come_back_as_sent(client, msgid, replied):
    request = json.dumps({"MsgId": msgid, "Method": "NoSuchMethod"})
    raw = client.request(request)
    assert raw == '{"MsgId":"' + replied + '","Result":false,"Response":"3"}'
    assert json.loads(raw)["MsgId"] == msgid


def test_upper_case_surrogate_escapes_come_back_in_lower_case(client):
    raw = client.request(r'{"MsgId":"\uDFFF\uD800","Method":"NoSuchMethod"}')
    assert raw == r'{"MsgId":"\udfff\ud800","Result":false,"Response":"3"}'


def test_broken_escape_after_a_lone_high_is_still_refused(client):
    assert client.request(r'{"MsgId":"\ud800\uZZZZ","Method":"NoSuchMethod"}') == BAD_FORMAT


@pytest.mark.parametrize("build_param", [
    pytest.param(lambda data: json.dumps([0, len(data.encode("utf-8", "surrogatepass")), data]),
                 id="escape inside the Param text"),
    pytest.param(lambda data: '[0, %d, "%s"]' % (len(data.encode("utf-8", "surrogatepass")), data),
                 id="character in the Param string"),
])
def test_stored_lone_surrogates_read_back_as_sent(vl40d, client_factory, build_param):
    vl40d(vtoken="")
    page = client_factory()
    assert page.call("VL40_FindToken", ["0123ABCD"])["Response"] == "1"
    assert page.call("VL40_OpenToken", ["0123ABCD", 1])["Response"] == "0"
    assert page.call("VL40_Verify", [0, "1111111111111111"])["Response"] == "0"
    data = "a\udc00b\ud800c"  # 9 bytes stored: each lone surrogate takes 3
    assert page.call("VL40_Write", build_param(data)) == {
        "MsgId": "1", "Result": True, "Response": "0"}
    raw = page.request(json.dumps({"MsgId": "r", "Method": "VL40_Read", "Param": "[0, 9]"}))
    assert raw == r'{"MsgId":"r","Result":true,"Response":"a\udc00b\ud800c"}'
    assert json.loads(raw)["Response"] == data


def test_binary_frames_are_answered_with_text_frames(client):
    reply = client.request(b'{"MsgId":"b","Method":"NoSuchMethod"}')
    assert isinstance(reply, str)
    assert reply == '{"MsgId":"b","Result":false,"Response":"3"}'


def test_invalid_utf8_in_a_binary_frame_still_gets_a_text_reply(client):
    # Raw bytes that are not UTF-8 come back as the code points of the same value.
    reply = client.request(b'{"MsgId":"a\xffb\xc3","Method":"NoSuchMethod"}')
    assert json.loads(reply)["MsgId"] == "a\u00ffb\u00c3"


def test_raw_surrogate_bytes_in_a_binary_frame_come_back_as_the_escape(client):
    # Those bytes are the service's own form of a lone surrogate.
    reply = client.request(b'{"MsgId":"a\xed\xa0\x80b","Method":"NoSuchMethod"}')
    assert reply == r'{"MsgId":"a\ud800b","Result":false,"Response":"3"}'


def test_replies_keep_request_order_and_connection(vl40d, client_factory):
    vl40d()
    a, b = client_factory(), client_factory()
    for i in range(20):
        a.send(json.dumps({"MsgId": f"a{i}", "Method": "NoSuchMethod"}))
        b.send(json.dumps({"MsgId": f"b{i}", "Method": "NoSuchMethod"}))
    assert [json.loads(a.recv())["MsgId"] for _ in range(20)] == [f"a{i}" for i in range(20)]
    assert [json.loads(b.recv())["MsgId"] for _ in range(20)] == [f"b{i}" for i in range(20)]
    assert a.recv_none() and b.recv_none()


def test_deeply_nested_json_gets_ordinary_replies(client):
    depth = 500_000
    assert client.request("[" * depth + "]" * depth) == BAD_FORMAT
    assert client.request("[" * (2 * depth)) == BAD_FORMAT
    nested = "[" * 400_000 + "]" * 400_000
    assert client.call("VL40_FindToken", nested, msgid="n") == {
        "MsgId": "n", "Result": False, "Response": "3"}
    assert client.request('{"MsgId":"1"}') == NO_OPERATION


def test_a_closed_connection_gets_a_fresh_plugin(vl40d, client_factory):
    vl40d()
    with Client() as first:
        assert first.request('{"MsgId":"1"}') == NO_OPERATION
    second = client_factory()
    assert second.request('{"MsgId":"2"}') == NO_OPERATION


def test_message_above_one_mebibyte_closes_with_1009(client):
    # The service may close while the message is still being written.
    with pytest.raises(websockets.ConnectionClosed) as closed:
        client.send('{"MsgId":"' + "x" * (1 << 20) + '"}')
        client.recv()
    assert closed.value.rcvd.code == 1009
