"""Texts and rules the service's clients see, written once for the tests and benchmarks:
the index text, the `GET /calc` reply bodies and the floor rule that gives expected floors."""

import hashlib

INDEX_TEXT = "Todo: Create a nice homepage for this powerful api ;)"
INDEX_BODY = INDEX_TEXT.encode()
NOT_FOUND_PAGE = b"404 page not found"

JSON_TYPE = "application/json; charset=utf-8"
BAD_REQUEST_BODY = '{"success":false,"result":0,"message":"需要request_id参数"}'.encode()
NO_RECORD_BODY = '{"success":false,"result":0,"message":"没有找到记录"}'.encode()
INTERNAL_ERROR_BODY = '{"success":false,"result":0,"message":"服务器内部错误"}'.encode()


def floor_of(name, user_data):
    """The floor of a user record; a NULL name or data counts as the empty text."""
    digest = hashlib.sha256(f"19870615-{name or ''}-{user_data or ''}".encode()).digest()
    return digest[0] % 30


def found_body(floor):
    """The reply body of a query that found its record."""
    return ('{"success":true,"result":%d,"message":"查询成功"}' % floor).encode()

# The gate's two 503s: a query turned away by its predicted wait, and one whose client went.
BUSY_BODY = '{"success":false,"result":0,"message":"服务器繁忙，请稍后再试"}'.encode()
CANCELLED_BODY = '{"success":false,"result":0,"message":"查询已取消"}'.encode()
