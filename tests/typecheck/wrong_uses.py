"""Wrong uses of the public surface that a type checker must report: each
line marked `# E: <code>` must get exactly that mypy error, and no other line
any (scripts/typecheck.sh)."""
import orvane
from orvane._avatar import AsyncAvatar
from orvane._engine_protocol import RatedRenderEngine, RenderEngine
from orvane._open import Avatar, _FixtureEngine


def local() -> None:
    orvane.open(42)  # E: arg-type
    orvane.opn("avatar.imx")  # E: operator
    with orvane.open("avatar.imx") as avatar:
        count: int = avatar.render("speech.wav")  # E: assignment
        for frame in avatar.render("speech.wav", out_mp4="talk.mp4"):  # E: attr-defined
            pass
        avatar.render(3.5)  # E: call-overload
        avatar.render("speech.wav", "talk.mp4", 1)  # E: call-overload
        avatar._render_stats.frames  # E: union-attr
        avatar.close()  # E: attr-defined


def engines(avatar: Avatar, fixture: _FixtureEngine) -> None:
    engine: RenderEngine = avatar  # E: assignment
    rated: RatedRenderEngine = fixture  # E: assignment


async def streaming() -> None:
    avatar = await AsyncAvatar.create(model_path=7)  # E: arg-type
    await avatar.push_audio("not pcm", sample_rate=16000)  # E: arg-type
    avatar.flush()  # E: unused-coroutine
    width: int = avatar.frame_width  # E: assignment
    for frame in avatar.run():  # E: attr-defined
        pass
